#pragma once
// A small music folder made once per fuzzing process in a temporary folder
// and removed at exit: files the phone may have, files it may not (hidden,
// wrong type, thumbnails, a pipe, a folder with a song's name), and links
// that stay inside the folder or lead out of it.
//
//   <base>/library/                 the shared folder
//     Albums/Harbour Lights/01 Morning Tide.flac, 01 Morning Tide.lrc, cover.jpg
//     Albums/Harbour Lights/liner notes.txt, AlbumArtSmall.jpg, AlbumArt_{4F2A}_Large.jpg
//     Albums/.cache/thumb.png
//     Albums/same tide.flac -> Harbour Lights/01 Morning Tide.flac   (inside)
//     Albums/notes.mp3 -> Harbour Lights/liner notes.txt            (inside, wrong type)
//     Albums/Back Again -> ..                                       (a loop)
//     Albums/Deep Shelf -> ../../outside                            (leads out, not at the top)
//     Singles/LOUD.MP3, Singles/caf\xE9.ogg (a Latin-1 name), Singles/Pipe.opus (a pipe)
//     Singles/Folder.mp3/inner.wav
//     .private/diary.mp3, .\xFF.mp3 (hidden, not UTF-8)
//     Empty.wav
//     escape.mp3 -> ../outside/private.mp3                          (leads out)
//     Outside Shelf -> ../outside                                   (top-level folder link out)
//   <base>/outside/private.mp3, outside/nested/tune.m4a

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace corvane_fuzz {

struct Fixture {
    std::string base;
    std::string root;               // as given to the library
    std::string root_canonical;     // as the gate reports paths below it
    std::string outside_canonical;  // where the links out lead
    // Canonical paths the gate may hand out without top-level links...
    std::set<std::string> offered;
    // ...and those it may add when top-level folder links are allowed.
    std::set<std::string> offered_through_top_level_link;
};

namespace fixture_detail {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::abort();
    }
}

inline void write_file(const std::string& path, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, path.c_str());
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), path.c_str());
    ::close(fd);
}

inline void folder(const std::string& path) { check(::mkdir(path.c_str(), 0755) == 0, path.c_str()); }
inline void link(const std::string& target, const std::string& path) {
    check(::symlink(target.c_str(), path.c_str()) == 0, path.c_str());
}

inline std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    check(resolved != nullptr, path.c_str());
    std::string out(resolved);
    std::free(resolved);
    return out;
}

inline std::string& base_path() {
    static std::string base;
    return base;
}

inline void remove_base() {
    std::error_code ignored;
    if (!base_path().empty()) std::filesystem::remove_all(base_path(), ignored);
}

}  // namespace fixture_detail

inline const Fixture& fixture() {
    static const Fixture made = [] {
        using namespace fixture_detail;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-fuzz-XXXXXX";
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        base_path() = pattern;
        std::atexit(remove_base);

        Fixture f;
        f.base = pattern;
        f.root = f.base + "/library";
        const std::string& r = f.root;
        const std::string out = f.base + "/outside";

        folder(out);
        folder(out + "/nested");
        write_file(out + "/private.mp3", 300);
        write_file(out + "/nested/tune.m4a", 200);

        folder(r);
        folder(r + "/Albums");
        folder(r + "/Albums/Harbour Lights");
        write_file(r + "/Albums/Harbour Lights/01 Morning Tide.flac", 5000);
        write_file(r + "/Albums/Harbour Lights/01 Morning Tide.lrc", 120);
        write_file(r + "/Albums/Harbour Lights/cover.jpg", 900);
        write_file(r + "/Albums/Harbour Lights/liner notes.txt", 80);
        write_file(r + "/Albums/Harbour Lights/AlbumArtSmall.jpg", 40);
        write_file(r + "/Albums/Harbour Lights/AlbumArt_{4F2A}_Large.jpg", 60);
        folder(r + "/Albums/.cache");
        write_file(r + "/Albums/.cache/thumb.png", 30);
        link("Harbour Lights/01 Morning Tide.flac", r + "/Albums/same tide.flac");
        link("Harbour Lights/liner notes.txt", r + "/Albums/notes.mp3");
        link("..", r + "/Albums/Back Again");
        link("../../outside", r + "/Albums/Deep Shelf");

        folder(r + "/Singles");
        write_file(r + "/Singles/LOUD.MP3", 700);
        write_file(r + "/Singles/caf\xE9.ogg", 650);
        check(::mkfifo((r + "/Singles/Pipe.opus").c_str(), 0644) == 0, "mkfifo");
        folder(r + "/Singles/Folder.mp3");
        write_file(r + "/Singles/Folder.mp3/inner.wav", 100);

        folder(r + "/.private");
        write_file(r + "/.private/diary.mp3", 100);
        write_file(r + "/.\xFF.mp3", 100);
        write_file(r + "/Empty.wav", 0);
        link("../outside/private.mp3", r + "/escape.mp3");
        link("../outside", r + "/Outside Shelf");

        f.root_canonical = canonical(r);
        f.outside_canonical = canonical(out);
        for (const char* p : {"/Albums/Harbour Lights/01 Morning Tide.flac", "/Albums/Harbour Lights/01 Morning Tide.lrc",
                              "/Albums/Harbour Lights/cover.jpg", "/Singles/LOUD.MP3", "/Singles/caf\xE9.ogg",
                              "/Singles/Folder.mp3/inner.wav", "/Empty.wav"}) {
            f.offered.insert(f.root_canonical + p);
        }
        f.offered_through_top_level_link = {f.outside_canonical + "/private.mp3",
                                            f.outside_canonical + "/nested/tune.m4a"};
        return f;
    }();
    return made;
}

}  // namespace corvane_fuzz
