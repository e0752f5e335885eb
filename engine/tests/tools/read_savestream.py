#!/usr/bin/env python3
"""Lists a save stream: one line per record, written from the layouts of the
save-file header, the save record, the DOS attributes and the sections."""
import struct
import sys

class R:
    def __init__(self, b):
        self.b, self.o = b, 0
    def u32(self):
        v = struct.unpack_from('>I', self.b, self.o)[0]
        self.o += 4
        return v
    def opaque(self, n):
        v = self.b[self.o:self.o + n]
        self.o += (n + 3) & ~3
        return v
    def bytes(self):
        return self.opaque(self.u32())
    def string(self):
        return self.bytes().decode('utf-8')
    def chain(self, node):
        out = []
        while self.u32():
            out.append(node())
        return out

def asmrec(r):
    names = r.chain(r.string)
    arg = r.string() if r.u32() else None
    return (names, arg)

def tail(r):
    name = r.string()
    r.bytes()  # file id
    ar = r.chain(lambda: asmrec(r))
    catype = r.u32()
    cattr = r.bytes()
    return name, ar, catype, cattr

def main():
    b = open(sys.argv[1], 'rb').read()
    r = R(b)
    while r.o < len(b):
        more = r.u32()
        if more == 0:
            print('END')
            break
        magic = r.u32()
        r.u32()
        if magic == 0x03175800:
            for _ in range(4):
                r.u32()
            name, ar, catype, cattr = tail(r)
            whole = True
        elif magic == 0x09265900:
            for _ in range(3):
                r.u32()
            w = R(r.bytes())
            name, ar, catype, cattr = tail(w)
            whole = False
        else:
            raise SystemExit('bad magic %#x at %d' % (magic, r.o))
        a = R(cattr)
        flags, mtime, size = a.u32(), a.u32(), a.u32()
        entries = a.chain(a.string)
        sections = []
        ntbytes = b''
        chunked = not (flags & 0x20000000)
        while chunked:
            # Chunk form: (true, bytes)... false.
            if r.u32() == 0:
                break
            d = r.bytes()
            sections.append('chunk:%d:%02x' % (len(d), d[0] if d else 0))
        while not chunked:
            if whole:
                t, n = r.u32(), r.u32()
                if t == 0:
                    break
                d = r.opaque(n)
                if t == 0x1c00:
                    ntbytes += d
            else:
                if r.u32() == 0:
                    r.u32()
                    break
                piece = r.u32()
                data = r.opaque(piece)
                t, n = struct.unpack_from('>II', data, 0)
                got = piece - 8
                d = data[8:piece]
                while got < n:
                    r.u32()
                    pl = r.u32()
                    d += r.opaque(pl)[:pl]
                    got += pl
                if t == 0x1c00:
                    ntbytes += d
            sections.append('%#06x:%d' % (t, n))
        r.u32()  # checksum
        streams = []
        o = 0
        while o + 20 <= len(ntbytes):
            sid, _, lo, hi, nsz = struct.unpack_from('<IIIII', ntbytes, o)
            ssize = lo | hi << 32
            sname = ntbytes[o + 20:o + 20 + nsz].decode('utf-16-le')
            sdata = ntbytes[o + 20 + nsz:o + 20 + nsz + ssize]
            streams.append('%d%s=%s' % (sid, sname, sdata.hex() if sid in (2, 3) else sdata.decode('latin-1')))
            o += 20 + nsz + ssize
        mods = ','.join(n for names, _ in ar for n in names)
        print('REC %s catype=%#x flags=%#x size=%d mods=%s entries=%s sections=%s streams=%s' % (
            name, catype, flags, size, mods, '|'.join(entries), ' '.join(sections), '|'.join(streams)))

main()
