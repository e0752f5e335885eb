// Code-set aware file and print wrappers.
#include "sqlrt/csio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sqlrt/core.h"

namespace {

// The name as the system takes it into buf (size bytes with the NUL): with
// no converter loaded a copy, refused when it does not fit.
bool system_name(const char* path, char* buf, size_t size) {
  if (!path) return false;
  size_t n = std::strlen(path);
  if (n >= size) return false;
  std::memcpy(buf, path, n + 1);
  return true;
}

// Buffers of 128 and 1025 name bytes with room for the terminator.
constexpr size_t kName = 129;
constexpr size_t kDirName = 1026;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Prints one piece (text and at most one conversion) taking its argument
// by the conversion's own type. Returns false when the print failed.
bool print_piece(FILE* f, std::string piece, char conv, const std::string& length,
                 int32_t stars, int32_t flag, va_list* ap) {
  int star[2] = {0, 0};
  for (int32_t i = 0; i < stars && i < 2; ++i) star[i] = va_arg(*ap, int);
  auto out = [&](auto value) {
    if (stars == 0) return std::fprintf(f, piece.c_str(), value);
    if (stars == 1) return std::fprintf(f, piece.c_str(), star[0], value);
    return std::fprintf(f, piece.c_str(), star[0], star[1], value);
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
      const char* s = va_arg(*ap, const char*);
      // %S (and %s with flag 1) would be converted from the database code
      // set here; with no converter loaded the text is printed as it is.
      (void)flag;
      if (conv == 'S') piece.back() = 's';
      rc = out(s ? s : "(null)");
      break;
    }
    case 'n':
      // Writing through an argument is refused: the argument is taken and
      // the conversion prints nothing.
      (void)va_arg(*ap, void*);
      piece.erase(piece.rfind('%'));
      rc = std::fputs(piece.c_str(), f) < 0 ? -1 : 0;
      break;
    default: {  // text only ("%%" stands for '%')
      std::string lit;
      for (size_t i = 0; i < piece.size(); ++i) {
        lit += piece[i];
        if (piece[i] == '%' && i + 1 < piece.size() && piece[i + 1] == '%') ++i;
      }
      rc = std::fputs(lit.c_str(), f) < 0 ? -1 : 0;
      break;
    }
  }
  return rc >= 0;
}

}  // namespace

extern "C" {

FILE* cs_fopen(const char* path, const char* mode) {
  char n[kName];
  return system_name(path, n, sizeof n) ? std::fopen(n, mode) : nullptr;
}

int32_t cs_creat(const char* path, int32_t mode) {
  char n[kName];
  return system_name(path, n, sizeof n) ? ::creat(n, static_cast<mode_t>(mode)) : -1;
}

int32_t cs_open(const char* path, int32_t flags) {
  char n[kName];
  // open without a third argument: a creating open would take an
  // undefined mode, so O_CREAT gets owner-only.
  if (!system_name(path, n, sizeof n)) return -1;
  return (flags & O_CREAT) ? ::open(n, flags, 0600) : ::open(n, flags);
}

int32_t cs_access(const char* path, int32_t mode) {
  char n[kName];
  return system_name(path, n, sizeof n) ? ::access(n, mode) : -1;
}

int32_t cs_stat(const char* path, struct stat* st) {
  char n[kName];
  return system_name(path, n, sizeof n) ? ::stat(n, st) : -1;
}

int32_t cs_chdir(const char* path) {
  char n[kDirName];
  return system_name(path, n, sizeof n) ? ::chdir(n) : -1;
}

int32_t cs_format(int32_t flag, FILE* stream, const char* format, va_list ap) {
  if (!format || !*format || !stream) return -1;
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
    if (!print_piece(stream, piece, conv, length, stars, flag, &args)) {
      rc = -1;
      break;
    }
  }
  va_end(args);
  return rc;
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
  // No client-to-system converter loaded: the system's vfprintf directly,
  // each argument taken by its own type.
  va_list ap;
  va_start(ap, format);
  int rc = std::vfprintf(stream, format, ap);
  va_end(ap);
  return rc;
}

}  // extern "C"
