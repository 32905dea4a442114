#include "tokenizer.h"

// Byte classes and case maps use fixed ASCII rules rather than the C library's
// locale-dependent functions: the compressor, the decompressor and the
// vocabulary builder must agree on every byte whatever the process locale is,
// and bytes 0x80-0xFF are never letters, spaces or mapped.
namespace {

inline bool is_space_byte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_upper_byte(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower_byte(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline char lower_byte(char c) { return is_upper_byte(static_cast<unsigned char>(c)) ? static_cast<char>(c + 32) : c; }
inline char upper_byte(char c) { return is_lower_byte(static_cast<unsigned char>(c)) ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string to_lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = lower_byte(c);
    return out;
}

std::string to_upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = upper_byte(c);
    return out;
}

std::string capitalize(const std::string& s) {
    if (s.empty()) return std::string();
    std::string out = to_lower(s);
    out[0] = upper_byte(out[0]);
    return out;
}

std::string to_title(const std::string& s) {
    std::string out = s;
    bool cap_next = true;
    for (char& c : out) {
        if (is_space_byte(static_cast<unsigned char>(c))) {
            cap_next = true;
        } else {
            c = cap_next ? upper_byte(c) : lower_byte(c);
            cap_next = false;
        }
    }
    return out;
}

int get_casing(const std::string& w) {
    if (w == to_lower(w)) return 0;
    if (w == capitalize(w)) return 1;
    if (w == to_upper(w)) return 2;
    if (w == to_title(w)) return 3;
    return -1;
}
