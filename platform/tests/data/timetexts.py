# Oracle of the time texts: prints, for each time given, the lines the test
# program's "time" scenario prints, computed with Python's time module in
# the zone of $TZ.
import sys
import time

FOREVER = 2147483647
time.tzset()


def asc(tm):
    return time.asctime(tm)


def pc_local(t):
    if t <= 0:
        return time.struct_time((1970, 1, 1, 0, 0, 0, 3, 1, 0))
    return time.localtime(t)


def ctime_text(t):
    if t < time.timezone:
        return " " * 24 + "\n"
    return asc(time.localtime(t)) + "\n"


def east_of(tm):
    # Seconds east of UTC at that local time.
    return time.localtime(time.mktime(tm)).tm_gmtoff


for arg in sys.argv[1:]:
    t = int(arg)
    tm = pc_local(t)
    lines = []
    lines.append("pc_ctime=" + ctime_text(t))
    lines.append("nctime=" + ("forever" if t == FOREVER else ctime_text(t)[:24]) + "\n")
    a = asc(tm)
    f = a[:16] + " " + str(tm.tm_year)
    while "  " in f:
        f = f.replace("  ", " ")
    lines.append("friendly=" + f + "\n")
    east = east_of(tm)
    if t == FOREVER:
        lines.append("gmt=forever\n")
    else:
        m = abs(east) // 60
        lines.append("gmt=%.19s GMT%c%.2d%.2d %.4s\n" % (a, "-" if east < 0 else "+", m // 60, m % 60, a[20:24]))
    if t == FOREVER:
        d = "forever"
    else:
        lt = time.localtime(t) if t > 0 else None
        if lt and lt.tm_year >= 1980:
            h = lt.tm_hour % 12 or 12
            d = "%2d-%02d-%02d %2d:%02d%c" % (lt.tm_mon, lt.tm_mday, lt.tm_year % 100, h, lt.tm_min,
                                              "p" if lt.tm_hour >= 12 else "a")
        else:
            d = " 1-01-80 12:00a"
    lines.append("dtime=" + d + "\n")
    if t == FOREVER:
        lines.append("short=forever\n")
        lines.append("long=forever\n")
    else:
        lines.append("short=%2d/%2.2d/%2.2d\n" % (tm.tm_mon, tm.tm_mday, tm.tm_year % 100))
        lines.append("long=%2d/%2.2d/%2.2d %2d:%2.2d:%2.2d\n" % (tm.tm_mon, tm.tm_mday, tm.tm_year % 100,
                                                               tm.tm_hour, tm.tm_min, tm.tm_sec))
    c = ctime_text(t)
    lines.append("dayhm=%3.3s %8.8s\n" % (c, c[11:19]))
    if t == FOREVER:
        for k in ("i18n_long", "i18n_short", "i18n_time", "i18n_duration"):
            lines.append(k + "=forever\n")
    else:
        lines.append("i18n_long=" + time.strftime("%x %X", tm) + "\n")
        lines.append("i18n_short=" + time.strftime("%x", tm) + "\n")
        lines.append("i18n_time=" + time.strftime("%X", tm) + "\n")
        lines.append("i18n_duration=" + (time.strftime("%X", time.gmtime(t)) if t >= 0 else "no time") + "\n")
    lines.append("i18n_dayhm=" + time.strftime("%a %X", tm) + "\n")
    lines.append("east=%d\n" % east)
    sys.stdout.write("".join(lines))
