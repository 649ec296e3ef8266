#!/usr/bin/env python3
"""Removes the empty import directory that GNU ld always writes into a PE image.

FlareJobs.dll imports nothing; ld still emits an .idata section holding only the null terminator
descriptor and points the import data directory at it. This clears the import and import-address
table directory entries of a PE32+ file in place, after objcopy has removed the section.
"""
import struct
import sys


def main(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            sys.exit(f"{path}: not a PE file")
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            sys.exit(f"{path}: not PE32+")
        dirs = opt + 112
        count = struct.unpack_from("<I", data, opt + 108)[0]
        for index in (1, 12):  # import directory, import address table
            if index < count:
                struct.pack_into("<II", data, dirs + index * 8, 0, 0)
        f.seek(0)
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
