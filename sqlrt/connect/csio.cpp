// Code-set aware file and print wrappers.
#include "sqlrt/csio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/locglue.h"

namespace {

// The name as the system takes it into buf (size bytes with the NUL):
// converted to the system's code set when the client's differs, else a
// copy; refused when it does not fit.
bool system_name(const char* path, char* buf, size_t size) {
  if (!path) return false;
  loc_ensure_init();
  if (loc_conv_c2os) {
    int32_t cut = 0;
    int32_t n = loc_cv_tobuf(loc_conv_c2os, path, nullptr, buf, static_cast<int32_t>(size), &cut);
    return n > 0 && !cut && buf[n - 1] == '\0';
  }
  size_t n = std::strlen(path);
  if (n >= size) return false;
  std::memcpy(buf, path, n + 1);
  return true;
}

// Buffers of 128 and 1025 name bytes with room for the terminator.
constexpr size_t kName = 129;
constexpr size_t kDirName = 1026;

// A function of the run-time table.
template <typename F>
F* rt(int32_t slot) {
  return reinterpret_cast<F*>(cexp_table.slot[slot]);
}

// Converted bytes of the last character cs_getc read, per thread.
struct Pending {
  char bytes[5];
  int32_t count;
  int32_t pos;
};
thread_local Pending t_pending{};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Prints one piece (text and at most one conversion) taking its argument
// by the conversion's own type. Returns false when the print failed.
// A string argument of a piece is converted through `cv` when `convert`
// says so for its letter; *count adds the characters printed.
struct Printer {
  FILE* f;
  loc_cv_t* cv;     // converter of the string arguments, or null
  bool convert_s;   // %s arguments are converted
  bool convert_S;   // %S arguments are converted
  long count = 0;
};

bool print_piece(Printer& pr, std::string piece, char conv, const std::string& length,
                 int32_t stars, va_list* ap) {
  FILE* f = pr.f;
  int star[2] = {0, 0};
  for (int32_t i = 0; i < stars && i < 2; ++i) star[i] = va_arg(*ap, int);
  auto out = [&](auto value) {
    if (stars == 0) return std::fprintf(f, piece.c_str(), value);
    if (stars == 1) return std::fprintf(f, piece.c_str(), star[0], value);
    return std::fprintf(f, piece.c_str(), star[0], star[1], value);
  };
  auto text = [&](const std::string& t) {
    return std::fputs(t.c_str(), f) < 0 ? -1 : static_cast<int>(t.size());
  };
  int rc = 0;
  switch (conv) {
    case 'd':
    case 'i':
      if (length == "l") rc = out(va_arg(*ap, long));
      else if (length == "ll" || length == "j") rc = out(va_arg(*ap, long long));
      else if (length == "z" || length == "t") rc = out(va_arg(*ap, ptrdiff_t));
      else rc = out(va_arg(*ap, int));
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (length == "l") rc = out(va_arg(*ap, unsigned long));
      else if (length == "ll" || length == "j") rc = out(va_arg(*ap, unsigned long long));
      else if (length == "z" || length == "t") rc = out(va_arg(*ap, size_t));
      else rc = out(va_arg(*ap, unsigned int));
      break;
    case 'c':
      rc = out(va_arg(*ap, int));
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == "L") rc = out(va_arg(*ap, long double));
      else rc = out(va_arg(*ap, double));
      break;
    case 'p':
      rc = out(va_arg(*ap, void*));
      break;
    case 's':
    case 'S': {
      const char* str = va_arg(*ap, const char*);
      // Converted into the target code set when asked for its letter;
      // printed as it is when the conversion gives nothing.
      char* converted = nullptr;
      if (str && pr.cv && (conv == 'S' ? pr.convert_S : pr.convert_s)) {
        if (loc_cv_alloc(pr.cv, str, nullptr, &converted) < 1) {
          cexp_free(converted);
          converted = nullptr;
        }
      }
      if (conv == 'S') piece.back() = 's';
      rc = out(converted ? converted : (str ? str : "(null)"));
      cexp_free(converted);
      break;
    }
    case 'n':
      // Writing through an argument is refused: the argument is taken and
      // the conversion prints nothing.
      (void)va_arg(*ap, void*);
      piece.erase(piece.rfind('%'));
      rc = text(piece);
      break;
    default: {  // text only ("%%" stands for '%')
      std::string lit;
      for (size_t i = 0; i < piece.size(); ++i) {
        lit += piece[i];
        if (piece[i] == '%' && i + 1 < piece.size() && piece[i + 1] == '%') ++i;
      }
      rc = text(lit);
      break;
    }
  }
  if (rc < 0) return false;
  pr.count += rc;
  return true;
}

}  // namespace

extern "C" {

FILE* cs_fopen(const char* path, const char* mode) {
  char n[kName];
  return system_name(path, n, sizeof n) ? rt<FILE*(const char*, const char*)>(CEXP_FOPEN)(n, mode)
                                        : nullptr;
}

int32_t cs_creat(const char* path, int32_t mode) {
  char n[kName];
  return system_name(path, n, sizeof n) ? rt<int(const char*, int)>(CEXP_CREAT)(n, mode) : -1;
}

int32_t cs_open(const char* path, int32_t flags) {
  char n[kName];
  // open without a third argument: a creating open would take an
  // undefined mode, so O_CREAT gets owner-only.
  if (!system_name(path, n, sizeof n)) return -1;
  return cexp_open(n, flags, (flags & O_CREAT) ? 0600 : 0);
}

int32_t cs_access(const char* path, int32_t mode) {
  char n[kName];
  return system_name(path, n, sizeof n) ? rt<int(const char*, int)>(CEXP_ACCESS)(n, mode) : -1;
}

int32_t cs_stat(const char* path, struct stat* st) {
  char n[kName];
  return system_name(path, n, sizeof n) ? ::stat(n, st) : -1;
}

int32_t cs_chdir(const char* path) {
  char n[kDirName];
  return system_name(path, n, sizeof n) ? rt<int(const char*)>(CEXP_CHDIR)(n) : -1;
}

}  // extern "C"

namespace {

// Prints `format` piece by piece, each argument by its own type; 0 or -1.
int32_t print_all(Printer& pr, const char* format, va_list ap) {
  FILE* stream = pr.f;
  (void)stream;
  va_list args;
  va_copy(args, ap);
  const char* p = format;
  int32_t rc = 0;
  while (*p) {
    // A piece: text up to and including the next conversion ("%%" is text).
    std::string piece;
    char conv = 0;
    std::string length;
    int32_t stars = 0;
    while (*p && !conv) {
      if (*p != '%') {
        piece += *p++;
        continue;
      }
      if (p[1] == '%') {
        piece += "%%";
        p += 2;
        continue;
      }
      const char* q = p + 1;
      while (*q && !is_letter(*q) && *q != '%') {
        if (*q == '*') ++stars;
        ++q;
      }
      // Length modifiers belong to the conversion.
      const char* l = q;
      while (*q == 'h' || *q == 'l' || *q == 'L' || *q == 'z' || *q == 'j' || *q == 't') ++q;
      length.assign(l, static_cast<size_t>(q - l));
      if (!*q || *q == '%') {  // an unfinished conversion: printed as text
        piece.append(p, static_cast<size_t>(q - p));
        for (size_t i = piece.size() - static_cast<size_t>(q - p); i < piece.size(); ++i)
          if (piece[i] == '%') piece.insert(i++, "%");
        p = q;
        stars = 0;
        length.clear();
        continue;
      }
      piece.append(p, static_cast<size_t>(q + 1 - p));
      conv = *q;
      p = q + 1;
      if (!std::strchr("diouxXceEfFgGaApsSn", conv)) {
        // Not a conversion that takes an argument: printed as text.
        piece.insert(piece.rfind('%'), "%");
        conv = 0;
        stars = 0;
        length.clear();
      }
    }
    if (conv && stars > 2) {
      rc = -1;
      break;
    }
    if (!print_piece(pr, piece, conv, length, stars, &args)) {
      rc = -1;
      break;
    }
  }
  va_end(args);
  return rc;
}

}  // namespace

extern "C" {

int32_t cs_format(int32_t flag, FILE* stream, const char* format, va_list ap) {
  if (!format || !*format || !stream) return -1;
  loc_ensure_init();
  Printer pr{stream, cv_db_to_client, flag == 1, true};
  return print_all(pr, format, ap);
}

int32_t cs_fprintf_S(FILE* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t rc = cs_format(0, stream, format, ap);
  va_end(ap);
  return rc;
}

int32_t cs_printf_S(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t rc = cs_format(0, stdout, format, ap);
  va_end(ap);
  return rc;
}

int32_t cs_fprintf_sS(FILE* stream, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t rc = cs_format(1, stream, format, ap);
  va_end(ap);
  return rc;
}

int32_t cs_printf_sS(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t rc = cs_format(1, stdout, format, ap);
  va_end(ap);
  return rc;
}

int32_t cs_fprintf(FILE* stream, const char* format, ...) {
  if (!stream || !format) return -1;
  loc_ensure_init();
  va_list ap;
  va_start(ap, format);
  int rc;
  if (!loc_conv_c2os) {
    // No client-to-system converter: the system's vfprintf directly.
    rc = std::vfprintf(stream, format, ap);
  } else {
    // The format and every %s argument in the system's code set.
    char* fmt = nullptr;
    if (loc_cv_alloc(loc_conv_c2os, format, nullptr, &fmt) < 1) {
      cexp_free(fmt);
      va_end(ap);
      return -1;
    }
    Printer pr{stream, loc_conv_c2os, true, true};
    rc = *fmt ? print_all(pr, fmt, ap) : 0;
    cexp_free(fmt);
    if (rc == 0) rc = static_cast<int>(pr.count);
  }
  va_end(ap);
  return rc;
}

int32_t cs_getc(FILE* stream) {
  if (!stream) return -1;
  loc_ensure_init();
  if (!loc_conv_os2c) return rt<int(FILE*)>(CEXP_GETC)(stream);
  if (!CheckGenInit()) return -406;
  Pending& p = t_pending;
  if (p.count > 0) {
    int32_t c = static_cast<unsigned char>(p.bytes[p.pos++]);
    if (p.pos >= p.count) p.pos = p.count = 0;
    return c;
  }
  p.pos = 0;
  // One whole character of the system's code set: bytes are read until the
  // converter takes them as a character.
  char in[8];
  size_t have = 0;
  for (;;) {
    int c = rt<int(FILE*)>(CEXP_GETC)(stream);
    if (c == EOF) {
      if (have > 0) gen_set_cverror(LOC_E_ILSEQ);
      return -1;
    }
    in[have++] = static_cast<char>(c);
    const char* ip = in;
    size_t il = have;
    char* op = p.bytes;
    size_t ol = sizeof p.bytes;
    int32_t st = nc_cv_conv(loc_conv_os2c, &ip, &il, &op, &ol);
    if (st == NC_CV_OK && il == 0) {
      p.count = static_cast<int32_t>(sizeof p.bytes - ol);
      break;
    }
    if (st != NC_CV_INCOMPLETE || have >= 6) {
      gen_set_cverror(LOC_E_ILSEQ);
      return -1;
    }
  }
  if (p.count == 0) return -1;
  int32_t c = static_cast<unsigned char>(p.bytes[0]);
  p.pos = 1;
  if (p.pos >= p.count) p.pos = p.count = 0;
  return c;
}

int32_t cs_convert_list(loc_cv_t* cv, int32_t count, char** list) {
  if (loc_ensure_init() != 0) return -1;
  if (!cv || !list) return 0;
  for (int32_t i = 0; i < count && list[i]; ++i) {
    char* out = nullptr;
    if (loc_cv_alloc(cv, list[i], nullptr, &out) < 1) {
      cexp_free(out);
      gen_set_cverror(LOC_E_LIBMEM);
      return -1;
    }
    list[i] = out;
  }
  return 0;
}

}  // extern "C"
