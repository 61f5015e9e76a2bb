import json, os
FB = os.environ.get('FB', '/tmp/tesselbox-hostile')
B = 'http://127.0.0.1:18701'
S = 'http://127.0.0.1:18702'
def cat(name, models):
    d = f'{FB}/data_{name}'; os.makedirs(d, exist_ok=True)
    json.dump({"system": "wh40k-10e", "factions": {"F": {"models": models}}}, open(f'{d}/forceorg_catalogue.json', 'w'))
cat('ok', [{"nickname": f"m{i}", "mesh": f"{B}/f/quad.obj?{i}", "diffuse": f"{B}/f/big.png?{i}"} for i in range(0)] +
          [{"nickname": f"m{i}", "mesh": f"{B}/f/quad.obj?{i}"} for i in range(20)])
cat('reset', [{"nickname": f"m{i}", "mesh": f"{B}/reset/{i}.obj"} for i in range(20)])
cat('refused', [{"nickname": f"m{i}", "mesh": f"http://127.0.0.1:18799/{i}.obj"} for i in range(20)])
cat('png', [{"nickname": f"m{i}", "mesh": f"{B}/f/quad.obj?{i}", "diffuse": f"{B}/f/big.png?{i}"} for i in range(8)])
cat('bigobj', [{"nickname": "big", "mesh": f"{B}/bigobj.obj"}])
cat('drip', [{"nickname": "spider", "mesh": f"{B}/drip.obj"}])
cat('stall1', [{"nickname": "s", "mesh": f"{S}/m.obj"}])
cat('stall20', [{"nickname": f"s{i}", "mesh": f"{S}/m{i}.obj"} for i in range(20)])
cat('stallopt', [{"nickname": "o", "mesh": f"{B}/f/quad.obj", "diffuse": f"{S}/d.png", "normal": f"{S}/n.png", "collider": f"{S}/c.obj"}])
# bundles
d = f'{FB}/tts_bundle/Mods/Workshop'; os.makedirs(d, exist_ok=True)
json.dump({"SaveName": "Fantasy", "ObjectStates": [{"Nickname": f"b{i}", "CustomAssetbundle": {"AssetbundleURL": f"{B}/f/claim.unity3d?{i}"}} for i in range(8)]}, open(f'{d}/2649936271.json', 'w'))
# environment
d = f'{FB}/tts_env/Saves'; os.makedirs(d, exist_ok=True)
json.dump({"SaveName": "Endless", "SkyURL": f"{B}/endless"}, open(f'{d}/s.json', 'w'))
# catalogue: N same-name bags
for n in (4000, 16000):
    objs = [{"Nickname": "Bag", "ContainedObjects": [{"Nickname": "m", "CustomMesh": {"MeshURL": f"http://x/{i}.obj"}}]} for i in range(n)]
    json.dump({"SaveName": "Mod", "ObjectStates": objs}, open(f'{FB}/bags{n}.json', 'w'))
# maps --scan: one card whose piece has a ColorDiffuse of N members
for n in (40000, 160000):
    color = {f"k{i}": i for i in range(n)}
    piece = {"Nickname": "Ruin", "CustomMesh": {"MeshURL": "http://x/r.obj"}, "ColorDiffuse": color}
    card = {"Nickname": "Map A", "LuaScript": "objectJSONs = { [[" + json.dumps(piece) + "]] }"}
    json.dump({"ObjectStates": [{"Nickname": "General Balanced Maps", "ContainedObjects": [card]}]}, open(f'{FB}/maps{n}.json', 'w'))
