#!/usr/bin/env python3
# Draws the crash handler's two icons (PNG images in .ico files) into its resources folder:
# the application icon (a white ring on deep blue) and the alert badge (a white exclamation mark
# on red). Run again only to change the artwork; the .ico files are committed.
import os, struct, zlib

def png(size, pixel, alpha):
    rows = b''
    for y in range(size):
        rows += b'\0' + b''.join(bytes(pixel(x + 0.5, y + 0.5, size)) for x in range(size))
    kind = 6 if alpha else 2
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, kind, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))

def app(x, y, n):
    r = ((x - n / 2) ** 2 + (y - n / 2) ** 2) ** 0.5 / n
    inside = 0.06 * n <= x <= 0.94 * n and 0.06 * n <= y <= 0.94 * n
    if not inside:
        return (0, 0, 0, 0)
    return (255, 255, 255, 255) if 0.22 <= r <= 0.32 else (20, 50, 120, 255)

def alert(x, y, n):
    u, v = x / n, y / n
    mark = 0.42 <= u <= 0.58 and (0.15 <= v <= 0.62 or 0.72 <= v <= 0.86)
    return (255, 255, 255) if mark else (200, 20, 20)

def ico(path, sizes, pixel, bits):
    images = [png(s, pixel, bits == 32) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, im in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, bits, len(im), offset)
        offset += len(im)
    open(path, 'wb').write(out + b''.join(images))

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'PlatformDependent', 'Win',
                    'OvrixCrashHandler', 'resources')
ico(os.path.join(here, 'AppIcon.ico'), [16, 24, 32, 48, 64, 96, 128, 192, 256], app, 32)
ico(os.path.join(here, 'AlertBadge.ico'), [16, 32, 48, 64, 96, 128, 256], alert, 24)
