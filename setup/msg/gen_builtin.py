# Writes the program's built-in English texts (the fallbacks of texts that
# do not fit their arguments) from the English resource file.
import re, sys

src, dst = sys.argv[1], sys.argv[2]
rows = []
for line in open(src, encoding='latin-1'):
    m = re.match(r'^string (\d+) ("(?:[^"\\]|\\[nt"\\])*")\s*$', line)
    if m:
        rows.append((int(m.group(1)), '    {%s, %s},\n' % (m.group(1), m.group(2))))
text = ('// Generated from msg/en_us/04e4/instncrc.dat by msg/gen_builtin.py.\n'
        '#include "fmt.h"\n\n#include <algorithm>\n#include <iterator>\n\n'
        'namespace dbsetup {\nnamespace {\nstruct Builtin { int id; const char* text; };\n'
        'constexpr Builtin kBuiltin[] = {\n' + ''.join(r for _, r in sorted(rows)) + '};\n}  // namespace\n\n'
        'std::string_view BuiltinText(int id) {\n'
        '  auto it = std::lower_bound(std::begin(kBuiltin), std::end(kBuiltin), id,\n'
        '                             [](const Builtin& b, int v) { return b.id < v; });\n'
        '  return it != std::end(kBuiltin) && it->id == id ? it->text : "";\n}\n\n'
        '}  // namespace dbsetup\n')
open(dst, 'w').write(text)
