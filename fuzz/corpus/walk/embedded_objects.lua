local objectJSONs = {
  [[{"Nickname": "Runefather", "CustomMesh": {"MeshURL": "http://cloud-3.steamusercontent.com/ugc/1/A/", "DiffuseURL": "http://cloud-3.steamusercontent.com/ugc/1/B/"}, "ChildObjects": [{"CustomMesh": {"MeshURL": "http://x/part.obj"}, "Transform": {"posX": 1, "rotY": 90}}]}]],
}