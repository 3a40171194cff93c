// Figures for the package check that runs while a download arrives: the
// prehashed signature check over a large package, fed in the chunk size the
// HTTPS client hands over, against coreutils' b2sum (the same BLAKE2b-512)
// over the same file. Prints figures; not a test.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "update/signature.hpp"

namespace fs = std::filesystem;
using namespace corvane_sync::update;

namespace {

// Times the signature check over a generated package and prints its speed next to that of b2sum.
// It writes random data to a temporary folder, has minisign make a key and sign the file, then
// loads the package into memory. The verifier gets those bytes in chunks, and its final verdict
// also sets the exit code. Parsing and the first signature check come before the clock starts.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// -w0 turns off line wrapping, so the text comes back as one unbroken string, ready for the
// parsers.
std::string base64_of_file(const fs::path& p) {
    std::string out;
    FILE* pipe = ::popen(("base64 -w0 '" + p.string() + "'").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The size in MiB is the optional first argument, 256 by default.
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const fs::path dir = fs::temp_directory_path() / ("corvane-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path package = dir / "CorvaneSync-3.12.0-linux-x86_64.tar.gz";
    {
        // 1 << 17 words of 8 bytes are exactly 1 MiB, so the loop below counts in MiB.
        std::vector<std::uint64_t> block(1 << 17);
        // The fixed seed gives the same package bytes on each run.
        std::mt19937_64 random(7);
        std::ofstream out(package, std::ios::binary);
        for (std::size_t written = 0; written < mib; ++written) {
            for (auto& w : block) w = random();
            out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof block[0]);
        }
    }
    const std::string keys = "cd '" + dir.string() + "' && minisign -G -W -p k.pub -s k.key >/dev/null && " +
                             "minisign -S -s k.key -m '" + package.string() + "' >/dev/null";
    if (std::system(keys.c_str()) != 0) return 1;
    auto key = parse_public_key(base64_of_file(dir / "k.pub"));
    auto sig = parse_signature(base64_of_file(package.string() + ".minisig"));
    if (!key || !sig || !check_signature(*key, *sig, package.filename().string())) return 1;

    // Read before the clock starts, so that disk time stays out of the figure.
    const std::string bytes = read_file(package);
    constexpr std::size_t chunk = 16 * 1024;
    auto start = std::chrono::steady_clock::now();
    PackageVerifier verifier(*key, *sig);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // The last chunk may be shorter than 16 KiB.
        const std::size_t n = std::min(chunk, bytes.size() - at);
        (void)verifier.add({reinterpret_cast<const std::uint8_t*>(bytes.data() + at), n});
    }
    const bool verified = verifier.finish().has_value();
    const double ours = seconds_since(start);

    // The file is in the page cache already, as the bytes above were in memory.
    start = std::chrono::steady_clock::now();
    const int b2 = std::system(("b2sum '" + package.string() + "' >/dev/null").c_str());
    const double reference = seconds_since(start);

    std::printf("package %zu MiB, verified: %s\n", mib, verified ? "yes" : "NO");
    std::printf("signature check in 16 KiB chunks: %.3f s, %.0f MiB/s\n", ours, mib / ours);
    // Without a working b2sum the comparison is left out, and the exit code does not depend on it.
    if (b2 == 0) {
        std::printf("b2sum over the same file:         %.3f s, %.0f MiB/s (ours/b2sum time ratio %.2f)\n",
                    reference, mib / reference, ours / reference);
    }
    fs::remove_all(dir);
    return verified ? 0 : 1;
}
