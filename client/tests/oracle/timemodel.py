#!/usr/bin/env python3
"""Expected values of the time conversions and the date parser, from
datetime and zoneinfo, for the zone named by $TZ and a reference time.

  timemodel.py conv          lines: unix dosdate dostime dos_back ft_low ft_high
  timemodel.py dates REF     lines: expected<TAB>text
  timemodel.py eod REF       lines: expected<TAB>text  (end of day)
"""
import os
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

TZ = ZoneInfo(os.environ.get("TZ", "UTC"))
UTC = timezone.utc
EPOCH1601 = datetime(1601, 1, 1, tzinfo=UTC)


def local(t):
    return datetime.fromtimestamp(t, TZ)


def L(y, mo, d, h=0, mi=0, s=0, fold=0):
    return int(datetime(y, mo, d, h, mi, s, tzinfo=TZ, fold=fold).timestamp())


def fixed(y, mo, d, h, mi, minutes_east):
    return int(datetime(y, mo, d, h, mi, tzinfo=timezone(timedelta(minutes=minutes_east))).timestamp())


def ambiguous(dt):
    a = dt.replace(fold=0).utcoffset()
    b = dt.replace(fold=1).utcoffset()
    return a != b


def conv():
    times = [315359999, 315360000, 315360001, 315532799, 315532800, 315550799, 315550800,
             315550801, 0, 1, 86400 * 365, 1000000000, 1234567891, 1772953199, 1772953200,
             1772960399, 1772960400, 1793512799, 1793512800, 1793516399, 1793516400,
             1795000001, 2147483646, 2147483647, 951782400, 951868799]
    for t in times:
        if t < 315360000:
            dd = dt = 0
        else:
            lt = local(t)
            if lt.year < 1980:
                dd = dt = 0
            else:
                dd = ((lt.year - 1980) << 9) | (lt.month << 5) | lt.day
                dt = (lt.hour << 11) | (lt.minute << 5) | (lt.second // 2)
        if dd == 0 and dt == 0:
            back = 0
        else:
            wall = datetime((dd >> 9) + 1980, (dd >> 5) & 15, dd & 31, dt >> 11, (dt >> 5) & 63,
                            (dt & 31) * 2)
            if ambiguous(wall.replace(tzinfo=TZ)):
                back = -1  # not compared: either reading is a right one
            else:
                back = int(wall.replace(tzinfo=TZ).timestamp())
        ticks = (datetime.fromtimestamp(t, UTC) - EPOCH1601) // timedelta(microseconds=1) * 10
        print(t, dd, dt, back, ticks & 0xFFFFFFFF, ticks >> 32)


def dates(ref):
    r = local(ref)
    y, mo, d = r.year, r.month, r.day
    today = datetime(y, mo, d)
    midnight = ref - (r.hour * 3600 + r.minute * 60 + r.second)

    def T(h, mi=0, s=0):
        return L(y, mo, d, h, mi, s)

    def wday(w, o):  # w: 0 Sunday
        cur = (r.weekday() + 1) % 7
        delta = (w - cur) % 7
        if delta == 0 and o == 1:
            o = 2
        delta += 7 * (o - 1 if o > 0 else o)
        nd = today + timedelta(days=delta)
        return L(nd.year, nd.month, nd.day)

    def months(n, base):
        b = local(base)
        idx = b.year * 12 + b.month - 1 + n
        ny, nm = idx // 12, idx % 12 + 1
        last = [31, 29 if (ny % 4 == 0 and ny % 100 != 0) or ny % 400 == 0 else 28, 31, 30, 31, 30,
                31, 31, 30, 31, 30, 31][nm - 1]
        return L(ny, nm, min(b.day, last), b.hour, b.minute, b.second)

    def utcday(h, mi):
        return fixed(y, mo, d, h, mi, 0)

    zone_is_utc = os.environ.get("TZ", "UTC") == "UTC"
    cases = [
        (2147483647, "forever"), (-1, "Forever"), (midnight, ""), (ref, "now"), (ref, "today"),
        (ref + 86400, "tomorrow"), (ref - 86400, "yesterday"), (ref - 259200, "3 days ago"),
        (ref - 5400, "1 hour 30 minutes ago"), (ref + 1209600, "2 weeks"), (ref + 1209600, "fortnight"),
        (ref + 300, "+5 mins"), (ref - 10, "10 secs ago"), (ref + 1, "second"), (ref + 90, "90 sec"),
        (T(22, 30), "10:30 pm"), (T(22, 30), "10:30pm"), (T(10, 30, 15), "10:30:15"), (T(9), "9 am"),
        (T(0), "12 am"), (T(12), "12 p.m."), (T(21, 5, 7), "9:05:07 PM"), (T(1, 2, 3), "1:02:03 a.m"),
        (-1, "13:00 pm"), (-1, "10:61"), (-1, "25:00"), (-1, "10:30:60"), (-1, "0 am"),
        (T(23, 58), "2358"), (T(0, 7), "7"), (2359, "2359"), (123456789, "123456789"),
        (L(y, 12, 25), "12/25"), (L(1970, 12, 25), "12/25/70"), (-1, "1/1/69"), (L(2037, 1, 1), "1/1/37"),
        (-1, "2/30/1998"), (L(2000, 2, 29), "2/29/2000"), (-1, "2/29/1999"), (-1, "13/1/2000"),
        (L(1998, 6, 5), "june 5, 1998"), (L(1998, 6, 5), "5 june 1998"), (L(1998, 6, 5), "jun 5, 1998"),
        (L(1998, 6, 5), "JUN. 5, 1998"), (L(y, 9, 5), "sept 5"), (L(y, 3, 1), "1 mar"),
        (L(1998, 12, 25, 10, 30), "10:30 12/25/1998"), (L(1998, 12, 25, 10, 30), "12/25/1998 10:30"),
        (L(1998, 12, 25, 10, 30), "10:30 12/25 1998"), (L(1998, 6, 5, 17), "5 june 1998 5 pm"),
        (L(1998, 12, 25, 10, 30), "10:30 dec 25, 1998"), (L(1998, 12, 25, 10, 30), "dec 25 10:30 1998"),
        (wday(1, 1), "monday"), (wday(1, 1), "next monday"), (wday(1, -1), "last monday"),
        (wday(5, 3), "third friday"), (wday(3, 1), "wed."), (wday(4, 1), "thurs,"), (wday(0, 1), "Sunday"),
        (wday(3, 1), "wednesday"),
        (utcday(15, 0), "10:00 est"), (utcday(14, 0), "10:00 edt"), (utcday(15, 0), "10:00 e.s.t"),
        (utcday(10, 0), "10:00 gmt"), (utcday(8, 30), "10:00 gmt+0130"), (utcday(9, 59), "10:00 GMT+1"),
        (utcday(11, 30), "10:00 gmt-01:30"), (utcday(1, 0), "10:00 jst"), (utcday(10, 0), "10:00 z"),
        (utcday(11, 0), "10:00 a"), (utcday(9, 0), "10:00 n"), (-1, "10:00 j"), (utcday(18, 0), "10 am pst"),
        (fixed(1998, 12, 25, 18, 0, 0), "12/25/1998 10:00 pst"), (-1, "est"), (-1, "10:00 est tomorrow"),
        (-1, "10:00 est pst"),
        (-1, "12/25 12/26"), (-1, "10:00 11:00"), (-1, "monday tuesday"), (-1, "noon"), (-1, "10 % 3"),
        (-1, "ago"), (-1, "june"),
        (T(10) + 86400, "10:00 (a comment (nested)) tomorrow"), (midnight, "(unterminated"),
        (months(1, ref), "1 month"), (months(-1, ref), "1 month ago"), (months(-3, ref), "last quarter"),
        (months(12, ref), "next year"), (months(1, L(1998, 12, 25)), "12/25/1998 1 month"),
        (L(2000, 2, 29), "1/31/2000 1 month"), (-1, "100 years ago"), (-1, "60 years"),
        (-1, "1/1/2070"), (-1, "12/31/2069 23:59"), (2147483647, "1/19/2038 03:14:07 gmt"),
        (-1, "1/19/2038 03:14:08 gmt"), (fixed(1970, 1, 1, 5, 0, 0), "1/1/1970 00:00 est"),
        (-1, "1/1/1970 00:00 jst"), (L(1998, 12, 25) + 7200, "12/25/1998 2 hours"),
    ]
    if zone_is_utc:
        cases += [(utcday(10, 0), "10:00 utc"), (utcday(10, 0), "10:00 UTC")]
    else:
        cases += [(-1, "10:00 utc"), (T(10), "10:00 " + r.tzname().lower())]
        cases += [(L(2026, 3, 8, 3), "3/8/2026 03:00"), (L(2026, 3, 9), "3/9/2026"),
                  (L(2026, 11, 1, 1, 30, fold=1), "11/1/2026 01:30"), (L(2026, 11, 2), "11/2/2026")]
    for e, text in cases:
        print("%d\t%s" % (e, text))


def eod(ref):
    r = local(ref)
    today = datetime(r.year, r.month, r.day)
    yd = today - timedelta(days=1)
    cases = [
        (L(yd.year, yd.month, yd.day, 23, 59, 59), "yesterday"),
        (L(1998, 12, 25, 23, 59, 59), "12/25/1998"),
        (L(1998, 12, 25, 10), "10:00 12/25/1998"),
        (L(r.year, r.month, r.day), ""),
        (-1, "nonsense"),
    ]
    wk = today - timedelta(days=7)
    cases.append((L(wk.year, wk.month, wk.day, 23, 59, 59), "1 week ago"))
    for e, text in cases:
        print("%d\t%s" % (e, text))


if __name__ == "__main__":
    if sys.argv[1] == "conv":
        conv()
    elif sys.argv[1] == "dates":
        dates(int(sys.argv[2]))
    else:
        eod(int(sys.argv[2]))
