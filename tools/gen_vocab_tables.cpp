// Writes the C++ source of the compiled vocabulary (tokenizer.h,
// CompiledVocabulary): the vocabulary built from the embedded word list and
// the tokenizer's key table of it, as a process would build them at run
// time. The build runs it, so a process only reads the tables in place.
//
// It is linked with the library built without compiled tables, so it builds
// both the general way: load_and_partition_wordlist from the embedded list,
// then the key table from the vocabulary in order, as prepare_key_table
// does. The output depends only on the word list and the library's code.
//
// Usage: gen_vocab_tables OUTPUT.cpp
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "tokenizer.h"
#include "vocab.h"

namespace {

// Values per line of an array.
constexpr size_t PER_LINE = 8;

// `bytes` as a C++ string literal, cut into pieces of about 100 bytes, one
// per line. Printable bytes other than '"' and '\\' stand for themselves,
// every other byte is a three-digit octal escape (three digits, so a digit
// after it is never read as part of it).
void write_string_literal(std::ostream& out, std::string_view bytes) {
    constexpr size_t PIECE = 100;
    for (size_t start = 0; start < bytes.size(); start += PIECE) {
        out << "    \"";
        for (const char c : bytes.substr(start, PIECE)) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
                out << c;
            } else {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\%03o", b);
                out << escape;
            }
        }
        out << "\"\n";
    }
}

template <class T, class Format>
void write_array(std::ostream& out, const char* type, const char* name, std::span<const T> values, Format format) {
    out << "constexpr " << type << ' ' << name << "[] = {\n";
    for (size_t i = 0; i < values.size(); ++i) {
        out << (i % PER_LINE == 0 ? "    " : " ") << format(values[i]) << ',';
        if (i % PER_LINE == PER_LINE - 1 || i + 1 == values.size()) out << '\n';
    }
    out << "};\n\n";
}

std::string hex64(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llxULL", static_cast<unsigned long long>(v));
    return text;
}

// An empty slot is written as {} (its default), which is half of them.
std::string slot_text(const KeySlot& s) {
    if (s.key == KeySet::EMPTY && s.tag == 0) return "{}";
    return "{" + std::to_string(s.tag) + "u, " + std::to_string(s.key) + "u}";
}

// An empty slot is written as {} (its default), which is most of them.
std::string phrase_slot_text(const PhraseSlot& s) {
    if (s.len == 0) return "{}";
    return "{" + hex64(s.chain) + ", " + std::to_string(s.start) + "u, " + std::to_string(s.len) + "u}";
}

void write_source(std::ostream& out, const VocabData& vd, std::string_view size_report, const KeyTable& t) {
    const KeySet& set = t.key_set;
    out << "// Generated at build time by tools/gen_vocab_tables.cpp from the embedded word\n"
           "// list; do not edit.\n"
           "#include \"tokenizer.h\"\n\n"
           "namespace {\n\n";
    out << "// The entries in order, one after another, then " << KeySet::PADDING << " zero bytes.\n"
        << "constexpr char ENTRY_BYTES[] =\n";
    write_string_literal(out, set.bytes);
    out << "    ;\n"
        << "static_assert(sizeof(ENTRY_BYTES) - 1 == " << set.bytes.size() << ");\n\n";
    write_array(out, "uint32_t", "ENTRY_STARTS", set.starts, [](uint32_t v) { return std::to_string(v); });
    write_array(out, "int32_t", "ENTRY_VALUES", set.values, [](int32_t v) { return std::to_string(v); });
    write_array(out, "KeySlot", "KEY_SLOTS", set.slots, slot_text);
    write_array(out, "uint64_t", "PREFIX_FILTER", t.prefix_filter.words, hex64);
    write_array(out, "PhraseSlot", "PHRASE_SLOTS", t.phrase_table.slots, phrase_slot_text);

    out << "constexpr CompiledVocabulary COMPILED = {\n"
        << "    .keys = {\n"
        << "        .key_set = {.slots = KEY_SLOTS, .mask = " << set.mask << "u,\n"
        << "                    .bytes = std::string_view(ENTRY_BYTES, sizeof(ENTRY_BYTES) - 1),\n"
        << "                    .starts = ENTRY_STARTS, .values = ENTRY_VALUES},\n"
        << "        .prefix_filter = {.words = PREFIX_FILTER, .mask = " << t.prefix_filter.mask << "u},\n"
        << "        .max_key_len = " << t.max_key_len << ",\n"
        << "        .single_byte_key = {";
    for (size_t b = 0; b < t.single_byte_key.size(); ++b) {
        if (b % 16 == 0) out << "\n            ";
        out << (t.single_byte_key[b] ? "true" : "false") << ',';
    }
    out << "},\n"
        << "        .phrase_count = " << t.phrase_count << ",\n"
        << "        .phrase_table = {.slots = PHRASE_SLOTS, .mask = " << t.phrase_table.mask << "u},\n"
        << "        .phrase_heads = {.bits = {";
    for (size_t i = 0; i < t.phrase_heads.bits.size(); ++i) {
        if (i % 4 == 0) out << "\n            ";
        out << hex64(t.phrase_heads.bits[i]) << ',';
    }
    out << "}},\n"
        << "    },\n"
        << "    .size_report =\n";
    write_string_literal(out, size_report);
    out << "    ,\n"
        << "    .expert_count = " << vd.expert_count << ",\n"
        << "    .expert_size = " << vd.expert_size << ",\n"
        << "};\n\n"
        << "}  // namespace\n\n"
        << "const CompiledVocabulary* compiled_vocabulary() { return &COMPILED; }\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gen_vocab_tables OUTPUT.cpp\n";
        return 2;
    }
    // The builder's standard-error lines: the first says that the embedded
    // list is used, the rest give the sizes, which the compiled vocabulary
    // writes in its turn.
    std::ostringstream report;
    std::streambuf* saved = std::cerr.rdbuf(report.rdbuf());
    const VocabData vd = load_and_partition_wordlist("");
    std::cerr.rdbuf(saved);
    const std::string lines = report.str();
    const std::string_view fallback_line = "'' not found on disk. Loading embedded vocabulary chunks from binary...\n";
    if (lines.rfind(fallback_line, 0) != 0) {
        std::cerr << "gen_vocab_tables: unexpected builder output:\n" << lines;
        return 1;
    }
    // The compiled table gives entry i the value i, which is the map only
    // when no entry repeats.
    if (vd.vocab_to_idx.size() != vd.vocab.size()) {
        std::cerr << "gen_vocab_tables: the vocabulary repeats entries\n";
        return 1;
    }
    KeyTableStorage storage;
    const KeyTable table = key_table_in_order(storage, vd.vocab);

    std::ostringstream source;
    write_source(source, vd, std::string_view(lines).substr(fallback_line.size()), table);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << source.str();
    out.close();
    if (!out) {
        std::cerr << "gen_vocab_tables: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
