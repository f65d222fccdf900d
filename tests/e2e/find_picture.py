# Where a picture is shown inside a screen's picture, and how far the two
# differ there: prints "X Y DIFFERING", the place of PART's top-left corner
# in SCREEN and the count of its pixels off by more than an eighth in a
# colour; prints nothing and exits 1 when no row of PART is found.
#   find_picture.py SCREEN.png PART.png
import subprocess
import sys


def rgb(path):
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True, text=True)
    width, height = map(int, size.stdout.split())
    data = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return width, height, data


def main():
    sw, sh, screen = rgb(sys.argv[1])
    pw, ph, part = rgb(sys.argv[2])
    # A row through the panel's buttons: found in the screen as it is,
    # byte for byte, the same drawing of the same build.
    row = ph // 5
    needle = part[row * pw * 3:(row + 1) * pw * 3]
    for y in range(row, sh - (ph - row) + 1):
        line = screen[y * sw * 3:(y + 1) * sw * 3]
        at = line.find(needle)
        while at >= 0 and at % 3:
            at = line.find(needle, at + 1)
        if at < 0:
            continue
        x, top = at // 3, y - row
        differing = 0
        for py in range(ph):
            a = screen[((top + py) * sw + x) * 3:((top + py) * sw + x + pw) * 3]
            b = part[py * pw * 3:(py + 1) * pw * 3]
            if a != b:
                differing += sum(1 for i in range(0, len(a), 3)
                                 if max(abs(a[i + c] - b[i + c]) for c in range(3)) > 32)
        print(x, top, differing)
        return 0
    return 1


sys.exit(main())
