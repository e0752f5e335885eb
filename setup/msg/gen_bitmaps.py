# Appends the wizard background pictures to a resource file as hex lines.
import struct, sys

def dib(w, h, bits):
    colours = 1 << bits
    pal = b''
    for i in range(colours):
        t = i / (colours - 1)
        pal += bytes([int(96 + 159 * t), int(32 + 64 * t), int(16 * t), 0])  # blue, green, red, 0
    row = ((w * bits + 31) // 32) * 4
    px = bytearray()
    for y in range(h):
        line = bytearray(row)
        for x in range(w):
            v = (x + y) * (colours - 1) // (w + h - 2)
            if bits == 8:
                line[x] = v
            else:
                line[x // 2] |= v << (4 if x % 2 == 0 else 0)
        px += line
    hdr = struct.pack('<IiiHHIIiiII', 40, w, h, 1, bits, 0, len(px), 2835, 2835, 0, 0)
    return hdr + pal + bytes(px)

out = sys.stdout
for name, bits in (('WIZBK_16', 4), ('WIZBK_256', 8)):
    data = dib(32, 32, bits)
    out.write('\n# Wizard background, %d colours\nbitmap %s\n' % (1 << bits, name))
    for i in range(0, len(data), 32):
        out.write('hex ' + data[i:i + 32].hex() + '\n')
    out.write('end\n')
