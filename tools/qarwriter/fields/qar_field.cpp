// Lists and applies the one-field changes of a scene file (tools/qarwriter/QarFields.h).
//   qar_field list <file> [<records per section> <seed>]   one line per case: number, then what it changes
//   qar_field apply <file> <case number> <output file>     writes the file with that one change

#include "tools/qarwriter/QarFields.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Returns 2, which keeps a wrong command line apart from the 1 that main returns for a file or
// case it cannot handle.
int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s list <file> [<records per section> <seed>]\n"
                 "       %s apply <file> <case number> <output file>\n",
                 program, program);
    return 2;
}

// A file that cannot be opened leaves the stream in a failed state, which gives false. An empty
// file gives true, so main tests for that itself.
bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage(argv[0]);
    }
    const std::string command = argv[1];
    std::vector<uint8_t> bytes;
    if (!readFile(argv[2], bytes) || bytes.empty()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
        return 1;
    }
    std::vector<mw::QarField> fields;
    if (!mw::listQarFields(bytes.data(), bytes.size(), fields)) {
        std::fprintf(stderr, "%s: %s does not parse as a scene file\n", argv[0], argv[2]);
        return 1;
    }
    // Both commands build the same full list. A case number is a position in it, so a number
    // printed by list is meant for apply on the same file.
    const std::vector<mw::QarFieldCase> cases = mw::qarFieldCases(fields);

    if (command == "list" && (argc == 3 || argc == 5)) {
        std::vector<size_t> chosen;
        // The sample holds positions in the full list, not new numbers, so sampled cases can be
        // passed to apply as printed.
        if (argc == 5) {
            chosen = mw::sampleQarFieldCases(fields, std::strtoul(argv[3], nullptr, 10),
                                             static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
        } else {
            for (size_t c = 0; c < cases.size(); ++c) {
                chosen.push_back(c);
            }
        }
        for (size_t c : chosen) {
            std::printf("%zu\t%s\n", c, mw::describeQarFieldCase(fields[cases[c].field], cases[c].value).c_str());
        }
        return 0;
    }
    if (command == "apply" && argc == 5) {
        char* end = nullptr;
        const unsigned long c = std::strtoul(argv[3], &end, 10);
        // Text after the digits is refused, so "12x" does not pass as case 12. The index check has
        // to come before cases[c] is used below.
        if (*end != '\0' || c >= cases.size()) {
            std::fprintf(stderr, "%s: no case %s (the file has %zu)\n", argv[0], argv[3], cases.size());
            return 1;
        }
        // Changes the bytes in memory only; the output then gets the whole file, equal in length
        // to the input.
        mw::applyQarField(bytes.data(), fields[cases[c].field], cases[c].value);
        std::ofstream out(argv[4], std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.good()) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[4]);
            return 1;
        }
        std::printf("%s\n", mw::describeQarFieldCase(fields[cases[c].field], cases[c].value).c_str());
        return 0;
    }
    // Reached by an unknown command or a wrong number of arguments, such as list with a record
    // count but no seed.
    return usage(argv[0]);
}
