// Build step: packs every file of the page's build output into one C++
// source that defines corvane_sync::core::embedded_files(), each file stored
// Brotli-compressed with its MIME type. The app then reads nothing from disk
// to show its page.
//
//   corvane-embed-page DIST_DIR OUTPUT.cpp
//
// The output starts with a fingerprint of the input; when the fingerprint is
// unchanged the output is left untouched, so the build system sees no change
// and recompiles nothing.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "embed_rules.hpp"

namespace fs = std::filesystem;

namespace {

struct Input {
    std::string url_path;  // "/assets/index-x.js"
    std::string bytes;
};

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<Input> collect(const fs::path& dist) {
    std::vector<Input> inputs;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        std::string rel = entry.path().lexically_relative(dist).generic_string();
        inputs.push_back({"/" + rel, read_whole(entry.path())});
    }
    // A stable order keeps the output identical for identical input.
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.url_path < b.url_path; });
    return inputs;
}

std::uint64_t fingerprint(const std::vector<Input>& inputs) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::string_view bytes) {
        for (unsigned char c : bytes) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xff;  // separator, so "ab"+"c" differs from "a"+"bc"
        h *= 1099511628211ull;
    };
    mix(corvane_sync::embed::format_version);
    for (const auto& in : inputs) {
        mix(in.url_path);
        mix(in.bytes);
    }
    return h;
}

bool compress(const std::string& raw, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    if (size == 0) size = raw.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return false;
    }
    out.resize(size);
    return true;
}

std::string fingerprint_line(std::uint64_t fp) {
    char line[64];
    std::snprintf(line, sizeof line, "// page fingerprint %016llx", static_cast<unsigned long long>(fp));
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIST_DIR OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    const fs::path dist = argv[1];
    const fs::path output = argv[2];

    std::error_code ec;
    if (!fs::is_regular_file(dist / "index.html", ec)) {
        std::fprintf(stderr, "%s has no index.html: build the page first (make -C ui build)\n", dist.c_str());
        return 1;
    }

    const auto inputs = collect(dist);
    const std::string first_line = fingerprint_line(fingerprint(inputs));
    {
        std::ifstream existing(output);
        std::string line;
        if (existing && std::getline(existing, line) && line == first_line) return 0;
    }

    std::ostringstream src;
    src << first_line << "\n"
        << "// Generated from the page's build output by corvane-embed-page; do not edit.\n"
        << "#include <span>\n#include \"core/assets.hpp\"\n\nnamespace {\n";
    std::size_t raw_total = 0, packed_total = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string packed;
        if (!compress(inputs[i].bytes, packed)) {
            std::fprintf(stderr, "could not compress %s\n", inputs[i].url_path.c_str());
            return 1;
        }
        raw_total += inputs[i].bytes.size();
        packed_total += packed.size();
        src << "constexpr unsigned char file_" << i << "[] = {";
        corvane_sync::embed::write_byte_list(src, packed);
        src << "};\n";
    }
    src << "constexpr corvane_sync::core::EmbeddedFile files[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        src << "    {" << corvane_sync::embed::cpp_string_literal(inputs[i].url_path) << ", "
            << corvane_sync::embed::cpp_string_literal(corvane_sync::embed::mime_type_for(inputs[i].url_path))
            << ", std::span<const unsigned char>(file_" << i << ")},\n";
    }
    src << "};\n}  // namespace\n\n"
        << "namespace corvane_sync::core {\n"
        << "std::span<const EmbeddedFile> embedded_files() { return files; }\n"
        << "}  // namespace corvane_sync::core\n";

    // Written beside and renamed, so an interrupted build never leaves half a file.
    const fs::path temp = output.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << src.str();
        if (!out.flush()) {
            std::fprintf(stderr, "could not write %s\n", temp.c_str());
            return 1;
        }
    }
    fs::rename(temp, output, ec);
    if (ec) {
        std::fprintf(stderr, "could not write %s: %s\n", output.c_str(), ec.message().c_str());
        return 1;
    }
    std::printf("embedded %zu page files: %zu bytes, %zu compressed\n", inputs.size(), raw_total, packed_total);
    return 0;
}
