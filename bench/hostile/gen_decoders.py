# Generates the hostile files of the decoder measurements: progressive JPEGs written by hand
# (every coefficient zero, so tiny files claiming huge pictures or thousands of scans), an OBJ
# whose every corner is a distinct triple, a save nested ten million deep.
import os, struct, sys
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.environ.get('FB', '/tmp/tesselbox-hostile'), 'files')
os.makedirs(out, exist_ok=True)

def seg(marker, body): return b'\xff' + bytes([marker]) + struct.pack('>H', len(body) + 2) + body

class Bits:
    def __init__(self): self.out = bytearray(); self.acc = 0; self.n = 0
    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1); self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xff: self.out.append(0)
                self.acc = 0; self.n = 0
    def zeros(self, count):  # count zero bits, fast
        while self.n and count: self.put(0, 1); count -= 1
        self.out += bytes(count // 8); self.put(0, count % 8)
    def done(self):
        if self.n: self.put((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.out)

# DC table: one symbol (category 0) coded "0". AC table: EOB14 (0xE0) coded "00", EOB5 (0x50) "01".
def dht():
    dc = bytes([0x00]) + bytes([1] + [0] * 15) + bytes([0x00])
    ac = bytes([0x10]) + bytes([0, 2] + [0] * 14) + bytes([0xE0, 0x50])
    return seg(0xC4, dc + ac)

def progressive(side, comps, scans_per_band, adobe=False):
    blocks = (side // 8) ** 2
    head = b'\xff\xd8'
    if adobe: head += seg(0xEE, b'Adobe' + struct.pack('>HHHB', 100, 0, 0, 0))
    head += seg(0xDB, b'\x00' + bytes([1] * 64))
    head += seg(0xC2, struct.pack('>BHHB', 8, side, side, comps) + b''.join(bytes([i + 1, 0x11, 0]) for i in range(comps)))
    head += dht()
    body = bytearray()
    # DC scan of every component, interleaved: one "0" per block and component.
    body += seg(0xDA, bytes([comps]) + b''.join(bytes([i + 1, 0x00]) for i in range(comps)) + bytes([0, 0, 0]))
    b = Bits(); b.zeros(blocks * comps); body += b.done()
    # AC scans: per component and band, a first scan then refinements, each one EOB run.
    full, rest = divmod(blocks, 32767)
    b = Bits()
    for _ in range(full): b.put(0, 2); b.put(32767 - 16384, 14)
    if rest:  # rest < 32767: one more EOB14 if >= 16384, else EOB5-sized runs of 32
        while rest >= 32: b.put(1, 2); b.put(0, 5); rest -= 32
    run = b.done()
    for c in range(comps):
        for k in range(1, 64):
            for s in range(scans_per_band):
                al = scans_per_band - 1 - s
                ah = 0 if s == 0 else al + 1
                body += seg(0xDA, bytes([1, c + 1, 0x00, k, k, (ah << 4) | al])) + run
    return head + bytes(body) + b'\xff\xd9'

open(f'{out}/prog16k.jpg', 'wb').write(progressive(16384, 3, 0))
open(f'{out}/cmyk16k.jpg', 'wb').write(progressive(16384, 4, 0, adobe=True))
open(f'{out}/scans8k.jpg', 'wb').write(progressive(8192, 3, 11))   # 1 + 3 x 63 x 11 = 2080 scans
# OBJ: 300 positions, texture coordinates and normals; faces over distinct triples up to 250 MiB.
if not os.path.exists(f'{out}/corners.obj'):
  with open(f'{out}/corners.obj', 'w') as f:
    n = 300
    f.write(''.join(f'v {i} 0 0\nvt 0 0\nvn 0 0 1\n' for i in range(n)))
    size = 0; limit = 250 << 20; line = []
    for v in range(1, n + 1):
        rows = []
        for t in range(1, n + 1):
            row = ' '.join(f'{v}/{t}/{m}' for m in range(1, n + 1))
            # 300 corners per line: one face of 300 corners
            rows.append('f ' + row + '\n')
        chunk = ''.join(rows); size += len(chunk)
        f.write(chunk)
        if size > limit: break
# A save nested ten million deep (20 MB).
if not os.path.exists(f'{out}/../nested.json'):
  with open(f'{out}/../nested.json', 'w') as f:
    f.write('{"SaveName": "Deep", "ObjectStates": ' + '[' * 10_000_000 + ']' * 10_000_000 + '}')
