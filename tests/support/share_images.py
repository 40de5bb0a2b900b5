#!/usr/bin/env python3
"""Writes the images of the share tests: share_images.py KIND WIDTH HEIGHT OUT [ORIENTATION]."""
import sys

from PIL import Image


def main():
    kind, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    orientation = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    if kind == "jpeg":
        img = Image.new("RGB", (width, height), (200, 40, 40))
        # A marker in the top-left corner shows where the rotation put it.
        for x in range(min(width, 40)):
            for y in range(min(height, 20)):
                img.putpixel((x, y), (0, 0, 255))
        exif = Image.Exif()
        if orientation:
            exif[0x0112] = orientation
        img.save(out, "JPEG", quality=90, exif=exif.tobytes() if orientation else b"")
    elif kind == "png":
        Image.new("RGBA", (width, height), (10, 200, 10, 128)).save(out, "PNG")
    elif kind == "png16":
        Image.new("I;16", (width, height), 40000).save(out, "PNG")
    elif kind == "gray":
        Image.new("L", (width, height), 77).save(out, "PNG")
    elif kind == "gif":
        Image.new("P", (width, height), 3).save(out, "GIF")
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main()
