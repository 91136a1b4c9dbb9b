#include "platform/text/utf.hpp"

namespace platform::utf {
namespace {

// Length of the well-formed sequence starting at p (Unicode Table 3-7), or 0 when ill-formed. `max_prefix`
// receives how many bytes form a valid prefix of some sequence (for lossy decoding and incremental input).
std::size_t sequence_length(const unsigned char* p, std::size_t avail, std::size_t& max_prefix) {
  unsigned char b0 = p[0];
  max_prefix = 0;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4, hi = 0x8F;
  } else {
    return 0;
  }
  max_prefix = 1;
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) return 0;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    max_prefix = i + 1;
  }
  return need;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t find_invalid(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // With four bytes at hand, check the lead and continuation bits of a whole sequence at once (the lead
    // byte is the low byte of `w`), then the second byte's narrower ranges after E0, ED, F0, F4.
    if (i + 4 <= n) {
      std::uint32_t w = std::uint32_t(p[i]) | std::uint32_t(p[i + 1]) << 8 | std::uint32_t(p[i + 2]) << 16 |
                        std::uint32_t(p[i + 3]) << 24;
      unsigned char b1 = p[i + 1];
      if ((w & 0xC0E0) == 0x80C0) {
        if (b0 >= 0xC2) {
          i += 2;
          continue;
        }
        return i;
      }
      if ((w & 0xC0C0F0) == 0x8080E0) {
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return i;
        i += 3;
        continue;
      }
      if ((w & 0xC0C0C0F8) == 0x808080F0) {
        if (b0 > 0xF4 || (b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return i;
        i += 4;
        continue;
      }
      return i;
    }
    std::size_t prefix;
    std::size_t len = sequence_length(p + i, n - i, prefix);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::optional<std::size_t> leading_unit_length(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  std::size_t prefix = 0;
  const std::size_t len =
      sequence_length(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), prefix);
  if (len != 0) return len;
  if (prefix == bytes.size()) return std::nullopt;  // cut short: what follows may complete it
  return prefix == 0 ? 1 : prefix;
}

std::string decode_strict(std::string_view bytes) {
  std::size_t bad = find_invalid(bytes);
  if (bad != std::string_view::npos) throw Utf8Error(bad);
  return std::string(bytes);
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  LossyDecoder d;
  std::string out = d.feed(bytes);
  out += d.finish();
  return out;
}

std::string LossyDecoder::feed(std::string_view chunk) {
  std::string data;
  std::string_view in = chunk;
  if (!pending_.empty()) {
    data = pending_ + std::string(chunk);
    pending_.clear();
    in = data;
  }
  std::string out;
  out.reserve(in.size());
  auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    std::size_t prefix;
    std::size_t len = sequence_length(p + i, n - i, prefix);
    if (len) {
      out.append(in.substr(i, len));
      i += len;
    } else if (prefix > 0 && i + prefix == n) {
      // A sequence that may still complete in the next chunk.
      pending_.assign(in.substr(i));
      break;
    } else {
      out += kReplacement;
      i += prefix ? prefix : 1;
    }
  }
  return out;
}

std::string LossyDecoder::finish() {
  if (pending_.empty()) return {};
  pending_.clear();
  return std::string(kReplacement);
}

std::size_t whole_characters_end(std::string_view bytes) {
  // A sequence is at most four bytes: a cut one is a lead byte among the last three and what follows it.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: its lead lies further back
    const std::size_t announced = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return announced > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

std::string_view trim_blanks(std::string_view text) {
  std::size_t a = 0, b = text.size();
  while (a < b && is_blank_char(text[a])) ++a;
  while (b > a && is_blank_char(text[b - 1])) --b;
  return text.substr(a, b - a);
}

std::size_t utf16_length(std::string_view text) {
  // Every byte that is not a continuation byte (10xxxxxx) starts one unit; four-byte leads (11110xxx) start
  // two. Eight bytes at a time: each byte lane of `lanes` counts the units its bytes started, and is summed
  // before a lane can overflow (at most 2 per step, 127 steps).
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0, units = 0;
  while (i + 8 <= n) {
    std::uint64_t lanes = 0;
    for (int step = 0; step < 127 && i + 8 <= n; ++step, i += 8) {
      std::uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      std::uint64_t continuation = ((w & ~(w << 1)) >> 7) & ones;
      std::uint64_t four_byte_lead = ((w & (w << 1) & (w << 2) & (w << 3)) >> 7) & ones;
      lanes += ones - continuation + four_byte_lead;
    }
    // Sum the eight byte lanes.
    std::uint64_t pairs = (lanes & 0x00FF00FF00FF00FFULL) + ((lanes >> 8) & 0x00FF00FF00FF00FFULL);
    units += (pairs * 0x0001000100010001ULL) >> 48;
  }
  for (; i < n; ++i) {
    units += (p[i] & 0xC0) != 0x80;
    units += p[i] >= 0xF0;
  }
  return units;
}

std::size_t byte_offset_of_utf16(std::string_view text, std::size_t units) {
  std::size_t i = 0, count = 0, n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::size_t w = len == 4 ? 2 : 1;
    if (count + w > units) break;
    count += w;
    i += len;
  }
  return i > n ? n : i;
}

std::string_view truncate_utf16(std::string_view text, std::size_t units) {
  return text.substr(0, byte_offset_of_utf16(text, units));
}

std::string_view slice_utf16(std::string_view text, std::size_t begin, std::size_t end) {
  if (end < begin) end = begin;
  std::size_t b = byte_offset_of_utf16(text, begin);
  std::size_t e = byte_offset_of_utf16(text, end);
  return text.substr(b, e - b);
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len && pos + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  pos += len;
  return cp;
}

int compare_utf16(std::string_view a, std::string_view b) {
  // Byte order equals code point order; it differs from UTF-16 order only where one side has a code point
  // above U+FFFF (a surrogate, D800..DFFF) and the other one in E000..FFFF.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i, ++j;
      continue;
    }
    std::size_t si = i, sj = j;
    // Back up to the starts of the differing code points.
    while (si > 0 && (static_cast<unsigned char>(a[si]) & 0xC0) == 0x80) --si;
    while (sj > 0 && (static_cast<unsigned char>(b[sj]) & 0xC0) == 0x80) --sj;
    char32_t ca = next_code_point(a, si), cb = next_code_point(b, sj);
    auto key = [](char32_t cp) -> std::uint32_t {
      if (cp >= 0x10000) return 0xD800 + ((cp - 0x10000) >> 10);
      return cp;
    };
    std::uint32_t ka = key(ca), kb = key(cb);
    if (ka != kb) return ka < kb ? -1 : 1;
    // Both above U+FFFF with the same high surrogate: compare the low surrogates, i.e. the code points.
    return ca < cb ? -1 : 1;
  }
  if (i == a.size() && j == b.size()) return 0;
  return i == a.size() ? -1 : 1;
}

void append_code_point(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = next_code_point(text, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_code_point(out, u);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const char* escaped = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                                      : nullptr;
    if (escaped != nullptr)
      out += escaped;
    else
      out += c;
  }
  return out + "\"";
}

}  // namespace platform::utf
