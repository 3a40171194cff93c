#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/text.hpp"
#include "corvane_sync_server/data.hpp"

using namespace corvane_sync_server::data;

namespace {

struct NameCase {
    const char* path;
    bool syncable;
    const char* content_type;  // nullptr: none
};

TEST(SyncableRules, NamesAndContentTypes) {
    const NameCase cases[] = {
        {"Song.MP3", true, "audio/mpeg"},
        {"cover.JPEG", true, "image/jpeg"},
        {"Track.Flac", true, "audio/flac"},
        {"a.jpg", true, "image/jpeg"},
        {"a.png", true, "image/png"},
        {"a.webp", true, "image/webp"},
        {"a.m4a", true, "audio/mp4"},
        {"a.wav", true, "audio/wav"},
        {"a.ogg", true, "audio/ogg"},
        {"a.opus", true, "audio/opus"},
        {"x.lrc", true, "text/plain; charset=utf-8"},
        {"x.LRC", true, "text/plain; charset=utf-8"},
        {"Music/Artist/a.b.mp3", true, "audio/mpeg"},
        {"notes.txt", false, nullptr},
        {"video.mp4", false, nullptr},
        {"archive.tar.gz", false, nullptr},
        {"README", false, nullptr},
        {"a.", false, nullptr},
        {"a.mp3x", false, nullptr},
        // Names that are never offered, whatever their extension.
        {"AlbumArtSmall.jpg", false, "image/jpeg"},
        {"AlbumArt_{0A1B}_Large.jpg", false, "image/jpeg"},
        {"AlbumArt.jpg", true, "image/jpeg"},
        {"albumart_cover.jpg", true, "image/jpeg"},
        // A leading dot hides a file even when an extension follows it.
        {".song.mp3", false, "audio/mpeg"},
        {"..mp3", false, "audio/mpeg"},
        {".mp3", false, nullptr},
        // The file name is the last ordinary component.
        {"a/b.mp3/", true, "audio/mpeg"},
        {"a/b.mp3/.", true, "audio/mpeg"},
        {"a/..", false, nullptr},
        {"/", false, nullptr},
        {"", false, nullptr},
        // A name that is not UTF-8 is judged by its extension alone.
        {"\xff.mp3", true, "audio/mpeg"},
        {"a.mp\xff", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_is_syncable(c.path), c.syncable);
        auto type = syncable_content_type(c.path);
        if (c.content_type == nullptr) {
            EXPECT_FALSE(type.has_value());
        } else {
            ASSERT_TRUE(type.has_value());
            EXPECT_EQ(*type, c.content_type);
        }
    }
}

TEST(SyncableRules, HiddenComponents) {
    const std::pair<const char*, bool> cases[] = {
        {"Music/.cache/a.mp3", true},
        {"...x/a.mp3", true},
        {".a.mp3", true},
        {"Music/a.mp3", false},
        {"../a.mp3", false},
        {"./a.mp3", false},
        {"a/./b.mp3", false},
        {"/abs/a.mp3", false},
        {"a/.\xff/b.mp3", false},  // a name that is not UTF-8 never counts
    };
    for (const auto& [path, hidden] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(path_has_hidden_component(path), hidden);
    }
}

}  // namespace

// The check reads ASCII eight bytes at a time: what follows a long ASCII run,
// at every place within or across the word it lands in, is still judged.
TEST(Utf8Check, WhatFollowsLongAsciiRunsIsStillJudged) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"Artist/Album/01 Song.lrc", true},
        {"Artist/Album/Caf\xc3\xa9 del Mar.mp3", true},
        {"Artist/Album/\xc3\xa9", true},
        {"Artist/Album/\xff", false},
        {"Artist/A\xffl", false},
        {"abcdefgh\xc3", false},                      // a sequence cut short at the end
        {"abcdefg\xe2\x82\xac", true},                 // a three-byte sequence across the word
        {"abcdefghijklmnop\xed\xa0\x80", false},       // a surrogate after two words
        {std::string(64, 'a') + "\xf0\x9f\x8e\xb5", true},
        {std::string(63, 'a') + "\xc0\xaf", false},    // an overlong form
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(corvane_sync_server::common::is_valid_utf8(text), valid);
    }
}
