"""Checks a screenshot of a dialog: window_png_check.py PNG WIDTH HEIGHT GAP NAME:RECT...

PNG must be a PNG of WIDTH x HEIGHT (8-bit grey, RGB or RGBA, not
interlaced; the converter writes grey when the picture has no colour).
The background is the colour of the pixel at (1, 1). Each control's
RECT ("x y w h") must hold pixels of other colours (at least 5 % of it), and
GAP, a rectangle between controls, only background. Decodes the PNG itself,
so that the file is checked apart from the tools that wrote it."""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, color, _, _, interlace = header
    if depth != 8 or color not in (0, 2, 6) or interlace:
        raise ValueError("unsupported PNG: depth %d colour type %d interlace %d" % (depth, color, interlace))
    bpp = {0: 1, 2: 3, 6: 4}[color]
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        if bpp == 1:
            rows.append([(v, v, v) for v in line])
        else:
            rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def main(argv):
    path, width, height, gap = argv[1], int(argv[2]), int(argv[3]), argv[4]
    w, h, rows = read_png(path)
    bad = []
    if (w, h) != (width, height):
        print("FAIL: %s is %dx%d, expected %dx%d" % (path, w, h, width, height))
        return 1
    background = rows[1][1]

    def pixels(rect):
        x, y, rw, rh = (int(v) for v in rect.split())
        return [rows[j][i] for j in range(y, y + rh) for i in range(x, x + rw)]

    for named in argv[5:]:
        name, rect = named.split(":", 1)
        inside = pixels(rect)
        drawn = sum(1 for p in inside if p != background)
        if not inside or drawn * 20 < len(inside):
            bad.append("%s (%s): %d of %d pixels differ from the background %s"
                       % (name, rect, drawn, len(inside), background))
    stray = [p for p in pixels(gap) if p != background]
    if stray:
        bad.append("between Dial and Handup (%s): %d pixels are not background" % (gap, len(stray)))
    for line in bad:
        print("FAIL: " + line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
