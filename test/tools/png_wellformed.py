#!/usr/bin/env python3
"""png_wellformed.py FILE: whether FILE is a whole, well-formed PNG image.

Checks the signature, every chunk's length and CRC, IHDR first and IEND
last, and that the image data inflates to the rows IHDR announces. Prints
the width and height."""
import struct
import sys
import zlib


def main(path):
    data = open(path, 'rb').read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        sys.exit(f'{path}: no PNG signature')
    at, chunks = 8, []
    while at < len(data):
        if at + 12 > len(data):
            sys.exit(f'{path}: a chunk is cut short at {at}')
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or at + 12 + length > len(data):
            sys.exit(f'{path}: chunk {kind!r} is cut short')
        crc, = struct.unpack('>I', data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            sys.exit(f'{path}: chunk {kind!r} fails its CRC')
        chunks.append((kind, body))
        at += 12 + length
    if not chunks or chunks[0][0] != b'IHDR' or chunks[-1][0] != b'IEND':
        sys.exit(f'{path}: IHDR is not first or IEND not last')
    width, height, depth, colour = struct.unpack('>IIBB', chunks[0][1][:10])
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if not width or not height or channels is None:
        sys.exit(f'{path}: bad header {width}x{height} colour type {colour}')
    pixels = zlib.decompress(b''.join(body for kind, body in chunks if kind == b'IDAT'))
    row = 1 + (width * channels * depth + 7) // 8
    if len(pixels) != row * height:
        sys.exit(f'{path}: {len(pixels)} bytes of rows, not {row * height}')
    print(width, height)


main(sys.argv[1])
