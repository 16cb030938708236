// The wide formatter shared by NKDbgPrintfW and StringCchPrintfW, the
// bounded string calls, the debug sink and the UTF-16/UTF-8 helpers.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kernel/kernel_host.h"
#include "platform/kernel/kernel_internal.h"
#include "strsafe.h"

namespace {

struct Conversion {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  int width = 0;
  int precision = -1;
  bool wide64 = false;  // "ll" or "I64": a 64-bit argument
};

void Pad(std::u16string& out, size_t n, char16_t c) { out.append(n, c); }

// Places body (already holding sign and digits) into the field width.
void Field(std::u16string& out, const Conversion& s, const std::u16string& prefix,
           const std::u16string& digits) {
  // The pad is whatever the width leaves after prefix and digits, and a field is never cut: "-"
  // and "42" in width 6 give a pad of 3, and in width 2 a pad of 0.
  size_t len = prefix.size() + digits.size();
  size_t pad = s.width > 0 && static_cast<size_t>(s.width) > len ? s.width - len : 0;
  if (s.left) {
    out += prefix;
    out += digits;
    Pad(out, pad, u' ');
  } else if (s.zero) {
    out += prefix;
    Pad(out, pad, u'0');
    out += digits;
  } else {
    Pad(out, pad, u' ');
    out += prefix;
    out += digits;
  }
}

// Precision limits how many characters of the text are kept ("%.3s" of "dialer" gives "dia"). Zero
// padding is turned off, so text is only ever padded with spaces.
void Text(std::u16string& out, const Conversion& s, const std::u16string& text) {
  std::u16string body =
      s.precision >= 0 && static_cast<size_t>(s.precision) < text.size() ? text.substr(0, s.precision)
                                                                          : text;
  Conversion plain = s;
  plain.zero = false;
  Field(out, plain, u"", body);
}

// Builds digits most significant first by inserting each at the front. Precision is a minimum
// digit count met with leading zeros: 255 in base 16 with precision 4 gives "00ff".
std::u16string Digits(uint64_t value, unsigned base, bool upper, int precision) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string d;
  while (value) {
    d.insert(d.begin(), static_cast<char16_t>(set[value % base]));
    value /= base;
  }
  // Precision 0 with value 0 prints nothing, as in C.
  size_t minimum = precision < 0 ? 1 : static_cast<size_t>(precision);
  if (d.size() < minimum) d.insert(d.begin(), minimum - d.size(), u'0');
  return d;
}

}  // namespace

namespace kernel_internal {

// The platform's wide printf language: %s wide string, %S 8-bit string,
// %c wide character, %C 8-bit character, %d %i %u %x %X %o %p %%; flags
// '-' '0' '+' ' ' '#'; a width and a precision (digits or '*'); 'l' and 'h'
// are accepted and change nothing (every integer is 32 bits as on the
// device), "ll" and "I64" take a 64-bit integer. An unknown conversion is
// copied as it stands.
std::u16string FormatWide(const char16_t* format, va_list args) {
  std::u16string out;
  if (!format) return out;
  va_list ap;
  // Works on a copy so the caller's list is left as it was. Each conversion takes its argument
  // from the copy, in format order.
  va_copy(ap, args);
  for (const char16_t* p = format; *p;) {
    if (*p != u'%') {
      out += *p++;
      continue;
    }
    // Keeps where the directive began, so an unknown conversion can be copied whole with its flags
    // and width.
    const char16_t* start = p++;
    Conversion s;
    for (;; ++p) {
      if (*p == u'-') s.left = true;
      else if (*p == u'0') s.zero = true;
      else if (*p == u'+') s.plus = true;
      else if (*p == u' ') s.space = true;
      else if (*p == u'#') s.alternate = true;
      else break;
    }
    // A negative '*' width means left-justify at its magnitude: -8 sets '-' and width 8.
    if (*p == u'*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        s.left = true;
        w = -w;
      }
      s.width = w;
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') s.width = s.width * 10 + (*p++ - u'0');
    }
    // A bare '.' means precision 0, and a negative '*' precision counts as none given.
    if (*p == u'.') {
      ++p;
      s.precision = 0;
      if (*p == u'*') {
        s.precision = va_arg(ap, int);
        if (s.precision < 0) s.precision = -1;
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') s.precision = s.precision * 10 + (*p++ - u'0');
      }
    }
    // Size modifiers may repeat in any order. Only "ll" and "I64" change what is read; 'l', 'h'
    // and 'w' are skipped.
    for (;;) {
      if (*p == u'l' && p[1] == u'l') {
        s.wide64 = true;
        p += 2;
      } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
        s.wide64 = true;
        p += 3;
      } else if (*p == u'l' || *p == u'h' || *p == u'w') {
        ++p;
      } else {
        break;
      }
    }
    const char16_t conv = *p;
    // At the format's end the pointer stays on the terminator. The default case then copies the
    // trailing directive, and the loop stops.
    if (conv) ++p;
    switch (conv) {
      case u'%':
        out += u'%';
        break;
      case u'd':
      case u'i': {
        int64_t v = s.wide64 ? va_arg(ap, long long) : va_arg(ap, int);
        // The magnitude is negated in unsigned arithmetic, so the most negative 64-bit value gives
        // 2^63 without signed overflow.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        std::u16string sign = v < 0 ? u"-" : s.plus ? u"+" : s.space ? u" " : u"";
        Conversion f = s;
        // As in C, a given precision disables zero padding: "%05.3d" of 7 gives "  007".
        if (s.precision >= 0) f.zero = false;
        Field(out, f, sign, Digits(magnitude, 10, false, s.precision));
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        uint64_t v = s.wide64 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned int);
        unsigned base = conv == u'u' ? 10 : conv == u'o' ? 8 : 16;
        std::u16string prefix;
        // "0x" is added only for a nonzero value. With '#', octal always gets a leading "0".
        if (s.alternate && v != 0 && base == 16) prefix = conv == u'X' ? u"0X" : u"0x";
        if (s.alternate && base == 8) prefix = u"0";
        Conversion f = s;
        if (s.precision >= 0) f.zero = false;
        Field(out, f, prefix, Digits(v, base, conv == u'X', s.precision));
        break;
      }
      case u'p': {
        // A pointer prints as uppercase hex with two digits per pointer byte, and the '0' flag is
        // ignored.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        Conversion f = s;
        f.zero = false;
        Field(out, f, u"", Digits(v, 16, true, static_cast<int>(sizeof(void*) * 2)));
        break;
      }
      case u'c': {
        char16_t c = static_cast<char16_t>(va_arg(ap, int));
        Conversion f = s;
        f.precision = -1;
        Text(out, f, std::u16string(1, c));
        break;
      }
      case u'C': {
        // Only the low byte is kept and mapped straight to the same code unit, so 0xE9 becomes
        // U+00E9.
        char16_t c = static_cast<unsigned char>(va_arg(ap, int));
        Conversion f = s;
        f.precision = -1;
        Text(out, f, std::u16string(1, c));
        break;
      }
      case u's': {
        const char16_t* str = va_arg(ap, const char16_t*);
        // A null string prints "(null)" instead of being read.
        Text(out, s, str ? std::u16string(str) : std::u16string(u"(null)"));
        break;
      }
      case u'S': {
        const char* str = va_arg(ap, const char*);
        Text(out, s, str ? kernel_host::FromUtf8(str) : std::u16string(u"(null)"));
        break;
      }
      default:
        // The unknown directive is copied as written ("%5q" stays "%5q") and no argument is taken
        // for it.
        out.append(start, p);
        break;
    }
  }
  va_end(ap);
  return out;
}

}  // namespace kernel_internal

// ---- bounded strings ------------------------------------------------------------

HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength) {
  // Fails with length 0 on a null string, a zero limit, or one above STRSAFE_MAX_CCH.
  if (!psz || cchMax == 0 || cchMax > STRSAFE_MAX_CCH) {
    if (pcchLength) *pcchLength = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t n = 0;
  while (n < cchMax && psz[n]) ++n;
  // No terminator within cchMax is an error: "abcd" with cchMax 4 stops at n 4 and fails.
  if (n == cchMax) {
    if (pcchLength) *pcchLength = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  if (pcchLength) *pcchLength = n;
  return S_OK;
}

namespace {
// Copies what fits of n characters and terminates.
HRESULT PutBounded(LPWSTR dest, size_t cchDest, const char16_t* src, size_t n) {
  // The terminator needs its own slot, so n equal to cchDest is already cut. With n 5 and cchDest
  // 5, four characters are kept, a terminator is written, and the call reports an insufficient
  // buffer.
  const bool cut = n >= cchDest;
  size_t take = cut ? cchDest - 1 : n;
  if (take) std::memmove(dest, src, take * sizeof(char16_t));
  dest[take] = 0;
  return cut ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

// Is the shared check of the destination before anything is written.
bool BadDest(LPWSTR dest, size_t cchDest) {
  return !dest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH;
}
}  // namespace

HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  if (BadDest(pszDest, cchDest)) return STRSAFE_E_INVALID_PARAMETER;
  // A null source still leaves an empty, terminated destination.
  if (!pszSrc) {
    pszDest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  // Never reads past what fits plus one, so an unterminated source of the
  // destination's size is still safe.
  size_t n = 0;
  while (n < cchDest && pszSrc[n]) ++n;
  return PutBounded(pszDest, cchDest, pszSrc, n);
}

HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList) {
  if (BadDest(pszDest, cchDest)) return STRSAFE_E_INVALID_PARAMETER;
  if (!pszFormat) {
    pszDest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  // Formats the whole text first, then copies what fits. A cut result is still terminated.
  std::u16string text = kernel_internal::FormatWide(pszFormat, argList);
  return PutBounded(pszDest, cchDest, text.data(), text.size());
}

HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  HRESULT hr = StringCchVPrintfW(pszDest, cchDest, pszFormat, ap);
  va_end(ap);
  return hr;
}

// ---- debug sink ---------------------------------------------------------------------

namespace {

// Text holds all debug output since the last clear. echoFd -1 means no echo. It is atomic because
// EchoDebugOutput sets it without taking the lock.
struct Sink {
  std::mutex lock;
  std::u16string text;
  std::atomic<int> echoFd{-1};
};

Sink& TheSink() {
  // Is created on first use and never deleted, so output written while statics are being destroyed
  // still has a sink.
  static Sink* sink = new Sink;
  return *sink;
}

// A long traced run must not grow without end: past this many characters
// the older half is dropped.
constexpr size_t kSinkLimit = 16u << 20;

void Append(const std::u16string& piece) {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.lock);
  // Adding past 16 Mi characters drops the older half of what is held. A single piece larger than
  // the limit is still appended whole.
  if (sink.text.size() + piece.size() > kSinkLimit) sink.text.erase(0, sink.text.size() / 2);
  sink.text += piece;
  int fd = sink.echoFd.load();
  if (fd >= 0) {
    std::string bytes = kernel_host::ToUtf8(piece);
    const char* p = bytes.data();
    size_t left = bytes.size();
    // Writes in a loop because write may take part of the bytes. It stops without retrying on an
    // error or a zero count.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

}  // namespace

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  if (!lpszFmt) return;
  va_list ap;
  va_start(ap, lpszFmt);
  std::u16string text = kernel_internal::FormatWide(lpszFmt, ap);
  va_end(ap);
  Append(text);
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (lpOutputString) Append(lpOutputString);
}

namespace kernel_host {

// Returns a copy taken under the lock, so the caller is not affected by later appends.
std::u16string DebugOutput() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.lock);
  return sink.text;
}

std::string DebugOutputUtf8() { return ToUtf8(DebugOutput()); }

void ClearDebugOutput() {
  Sink& sink = TheSink();
  std::lock_guard<std::mutex> lock(sink.lock);
  sink.text.clear();
}

// -1 turns echo off. The descriptor is not closed here.
void EchoDebugOutput(int fd) { TheSink().echoFd = fd; }

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x1F600,
    // written as F0 9F 98 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    size_t extra;
    // The lead byte decides how many continuation bytes follow. A stray continuation byte or a
    // byte from F8 up becomes U+FFFD, one byte at a time.
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    bool ok = true;
    size_t j = 1;
    // When a continuation byte is bad or missing, j is the offset of that byte, so skipping j
    // bytes resumes at it and no valid lead byte is lost.
    for (; ok && j <= extra; ++j) {
      if (i + j >= s.size()) {
        ok = false;
        break;
      }
      unsigned char t = static_cast<unsigned char>(s[i + j]);
      if ((t & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (t & 0x3F);
    }
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values above U+10FFFF and encoded surrogates. C0 80 decodes to 0,
    // which is below 0x80, so it becomes one U+FFFD and both bytes are consumed.
    if (!ok || c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\uFFFD';
      i += ok ? extra + 1 : j;
      continue;
    }
    // Code points above the basic plane are split into a high and low surrogate, the reverse of
    // the pairing in ToUtf8.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += extra + 1;
  }
  return out;
}

}  // namespace kernel_host
