# Generates the hostile files of the measurements.
import struct, zlib, os, sys
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.environ.get('FB', '/tmp/tesselbox-hostile'), 'files')
os.makedirs(out, exist_ok=True)
# 16384x16384 RGBA PNG, opaque black, ~1 MB
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
W = H = 16384
c = zlib.compressobj(9)
row = b'\0' + b'\0\0\0\xff' * W
parts = [c.compress(row) for _ in range(H)] + [c.flush()]
idat = b''.join(parts)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 6, 0, 0, 0)) + chunk(b'IDAT', idat) + chunk(b'IEND', b'')
open(f'{out}/big.png', 'wb').write(png)
# UnityFS bundle claiming one 1 GiB LZMA block
def cstr(s): return s.encode() + b'\0'
info = b'\0' * 16 + struct.pack('>i', 1) + struct.pack('>IIH', 1 << 30, 200, 1)
info += struct.pack('>i', 1) + struct.pack('>qqI', 0, 1 << 30, 4) + cstr('CAB-x')
head = b'UnityFS\0' + struct.pack('>I', 6) + cstr('5.x.x') + cstr('2018.4.0f1')
head += struct.pack('>qIII', 0, len(info), len(info), 0x40)
data = bytes([0x5d, 0, 0, 0x10, 0]) + os.urandom(195)
open(f'{out}/claim.unity3d', 'wb').write(head + info + data)
# small textured OBJ
open(f'{out}/quad.obj', 'w').write('v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3 4/4\n')
