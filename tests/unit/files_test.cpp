// Saves whose content arrives in pieces: by rename and in place, the pieces
// make the file in order, and content that is not the size announced fails
// the save and leaves the file as it was.
#include <gtest/gtest.h>
#include <tvx/files.h>

#include "save_policy.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A piece of each size the writer treats apart: tiny ones, one that fills
// its buffer past the brim, one larger than the buffer, an empty one.
std::vector<std::string> Pieces() {
  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) pieces.push_back("<item n=\"" + std::to_string(i) + "\"/>\n");
  pieces.push_back(std::string(60000, 'a'));
  pieces.push_back(std::string(200000, 'b'));
  pieces.push_back("");
  pieces.push_back("\r\nthe end\r\n");
  return pieces;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

// A file in a folder of its own; with another name it is written in place,
// without one by rename.
class SavedFile {
 public:
  explicit SavedFile(bool in_place, const std::string& name = "configuration.xml") : in_place_(in_place) {
    static std::atomic<int> sequence{0};
    dir_ = fs::temp_directory_path() /
           ("tvx-files-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(sequence++));
    fs::create_directories(dir_);
    file_ = dir_ / name;
    Write(file_, kOld);
    if (in_place_) fs::create_hard_link(file_, dir_ / "other-name.xml");
  }
  ~SavedFile() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;

  std::string Path() const { return file_.string(); }

  // The file holds expected under each of its names, and nothing was left
  // beside it.
  void ExpectContent(const std::string& expected) const {
    EXPECT_EQ(Read(file_), expected);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    if (in_place_) {
      EXPECT_EQ(Read(dir_ / "other-name.xml"), expected);
      EXPECT_EQ(names, (std::set<std::string>{file_.filename().string(), "other-name.xml"}));
    } else {
      EXPECT_EQ(names, std::set<std::string>{file_.filename().string()});
    }
  }

  static constexpr const char* kOld = "<old>an earlier content, shorter than the new one</old>\n";

 private:
  bool in_place_;
  fs::path dir_;
  fs::path file_;
};

TEST(PiecewiseSave, PiecesMakeTheFileInOrder) {
  const std::vector<std::string> pieces = Pieces();
  const std::string expected = Joined(pieces);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "by rename");
    const SavedFile file(in_place);
    int calls = 0;
    std::string error;
    EXPECT_TRUE(tvx::files::ReplaceContent(
        file.Path(), expected.size(),
        [&](tvx::files::ContentSink& sink) {
          ++calls;
          for (const std::string& piece : pieces) sink.Write(piece.data(), piece.size());
        },
        &error))
        << error;
    EXPECT_EQ(calls, 1);
    file.ExpectContent(expected);
  }
}

TEST(PiecewiseSave, ContentOfAnotherSizeThanAnnouncedKeepsTheFile) {
  const std::string content = Joined(Pieces());
  struct Case {
    const char* name;
    std::size_t announced;
    const char* reason;
  };
  const Case cases[] = {
      {"shorter", content.size() + 1, "shorter than announced"},
      {"longer", content.size() - 1, "longer than announced"},
  };
  for (const bool in_place : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(in_place ? "in place, " : "by rename, ") + c.name);
      const SavedFile file(in_place);
      std::string error;
      EXPECT_FALSE(tvx::files::ReplaceContent(
          file.Path(), c.announced,
          [&](tvx::files::ContentSink& sink) {
            // In two pieces, so that the file has been written to before
            // the size is found wrong.
            const std::size_t half = content.size() / 2;
            sink.Write(content.data(), half);
            sink.Write(content.data() + half, content.size() - half);
          },
          &error));
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      if (in_place) {
        EXPECT_NE(error.find("the previous content was put back"), std::string::npos) << error;
      }
      file.ExpectContent(SavedFile::kOld);
    }
  }
}

TEST(PiecewiseWrite, CreatesAMissingFileFromPieces) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("tvx-files-new-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path file = dir / "new.reg";
  const std::vector<std::string> pieces = Pieces();
  const std::string expected = Joined(pieces);
  std::string error;
  EXPECT_TRUE(tvx::files::WriteContent(
      file.string(), expected.size(),
      [&](tvx::files::ContentSink& sink) {
        for (const std::string& piece : pieces) sink.Write(piece.data(), piece.size());
      },
      &error))
      << error;
  EXPECT_EQ(Read(file), expected);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Another program puts a file of its own at the target's name while the new
// one is written: where the save found no file, or found one that the new
// file took over (its identity, not the other file's). That file is never
// replaced: it stays, the save fails and nothing is left beside it.
TEST(PiecewiseSave, NeverReplacesAFileThatAnotherProgramPutThereMeanwhile) {
  struct Case {
    const char* name;
    bool existed;
    const char* reason;
  };
  const Case cases[] = {
      {"a missing file made", false, "cannot create the file"},
      {"the file replaced by a rename", true, "the file was replaced while it was saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SavedFile file(/*in_place=*/false);
    const fs::path folder = fs::path(file.Path()).parent_path();
    const fs::path target = c.existed ? fs::path(file.Path()) : folder / "new.reg";
    const fs::path theirs = folder / "theirs.xml";
    const std::string their_content = "<theirs/>\n";
    const std::string ours = "<new content/>\n";
    std::string error;
    const tvx::files::ContentProducer produce = [&](tvx::files::ContentSink& sink) {
      Write(theirs, their_content);
      fs::rename(theirs, target);
      sink.Write(ours.data(), ours.size());
    };
    EXPECT_FALSE(c.existed ? tvx::files::ReplaceContent(target.string(), ours.size(), produce, &error)
                           : tvx::files::WriteContent(target.string(), ours.size(), produce, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(Read(target), their_content);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    std::set<std::string> expected{"configuration.xml"};
    expected.insert(target.filename().string());
    EXPECT_EQ(names, expected);
  }
}

// A save of the bytes a file already holds leaves it alone: neither written
// nor replaced, its modification time stays. Bytes of the same size that
// differ anywhere are saved; so is any other content, with its size announced
// or not.
TEST(PiecewiseSave, TheFilesOwnBytesLeaveItAlone) {
  const std::string old_content = SavedFile::kOld;
  std::string first = old_content;
  first[0] = '[';
  std::string last = old_content;
  last.back() = '\r';
  struct Case {
    const char* name;
    std::string content;
    bool written;
  };
  const Case cases[] = {
      {"the same bytes", old_content, false},
      {"another first byte", first, true},
      {"another last byte", last, true},
      {"a longer content", old_content + "\n", true},
      {"a shorter content", old_content.substr(1), true},
  };
  for (const bool announced : {true, false}) {
    for (const bool in_place : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(announced ? "size announced, " : "size not announced, ") +
                     (in_place ? "in place, " : "by rename, ") + c.name);
        const SavedFile file(in_place);
        const auto long_ago = fs::last_write_time(file.Path()) - std::chrono::hours(24 * 400);
        fs::last_write_time(file.Path(), long_ago);
        // In pieces of one byte, across the comparison's every step.
        const tvx::files::ContentProducer produce = [&](tvx::files::ContentSink& sink) {
          for (const char& byte : c.content) sink.Write(&byte, 1);
        };
        std::string error;
        EXPECT_TRUE(announced ? tvx::files::ReplaceContent(file.Path(), c.content.size(), produce, &error)
                              : tvx::files::ReplaceContent(file.Path(), produce, &error))
            << error;
        file.ExpectContent(c.content);
        EXPECT_EQ(fs::last_write_time(file.Path()) != long_ago, c.written);
      }
    }
  }
}

// New files beside the target have a name of one form; those that killed
// saves of the file left are removed by its next save, whatever it writes,
// and nothing else in the folder is.
TEST(PiecewiseSave, TheNextSaveRemovesWhatKilledSavesLeft) {
  for (const bool same_bytes : {false, true}) {
    SCOPED_TRACE(same_bytes ? "the same bytes" : "new bytes");
    const SavedFile file(/*in_place=*/false);
    const fs::path folder = fs::path(file.Path()).parent_path();
    const std::vector<std::string> left = {".configuration.xml.0123456789abcdef",
                                           ".configuration.xml.ffffffffffffffff"};
    const std::vector<std::string> kept = {
        ".configuration.xml.0123456789abcdeg", ".configuration.xml.0123456789abcde",
        ".other.xml.0123456789abcdef", "configuration.xml.0123456789abcdef"};
    for (const std::string& name : left) Write(folder / name, "<cut");
    for (const std::string& name : kept) Write(folder / name, "a file of someone else's");
    const std::string content = same_bytes ? std::string(SavedFile::kOld) : "<new/>\n";
    std::string error;
    EXPECT_TRUE(tvx::files::ReplaceContent(file.Path(), content, &error)) << error;
    EXPECT_EQ(Read(file.Path()), content);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert("configuration.xml");
    EXPECT_EQ(names, expected);
  }
}

// A file whose name is as long as a folder takes is saved by rename like any
// other: the new file beside it takes a name cut to fit, and the next save
// removes such a file that a killed save left.
TEST(PiecewiseSave, FilesWithTheLongestNamesAreSavedByRename) {
  for (const std::size_t length : {236, 237, 238, 250, 255}) {
    SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
    const std::string name = std::string(length - 4, 'n') + ".xml";
    const SavedFile file(/*in_place=*/false, name);
    const fs::path folder = fs::path(file.Path()).parent_path();
    const std::string left = tvx::files::TemporaryName(name, 0x0123456789abcdefULL);
    EXPECT_LE(left.size(), tvx::files::kLongestName);
    Write(folder / left, "<cut");
    std::string error;
    EXPECT_TRUE(tvx::files::ReplaceContent(file.Path(), "<new/>\n", &error)) << error;
    file.ExpectContent("<new/>\n");
  }
}

// A name is cut between characters, never inside one, and the cut name is
// still known as a temporary of the long one.
TEST(TemporaryNames, ALongNameIsCutBetweenCharacters) {
  const std::size_t room = tvx::files::kLongestName - 2 - tvx::files::kTemporaryDigits;
  struct Case {
    const char* name;
    std::string base;
    std::size_t stem;
  };
  const Case narrow[] = {
      {"fits", std::string(room, 'a'), room},
      {"one byte over", std::string(room + 1, 'a'), room},
      {"a two-byte character across the cut", std::string(room - 1, 'a') + "\xc3\xa9" + "b", room - 1},
      {"a two-byte character up to the cut", std::string(room - 2, 'a') + "\xc3\xa9" + "b", room},
      {"a four-byte character across the cut", std::string(room - 2, 'a') + "\xf0\x9f\x98\x80", room - 2},
  };
  for (const Case& c : narrow) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tvx::files::TemporaryStem(c.base), c.base.substr(0, c.stem));
    const std::string temporary = tvx::files::TemporaryName(c.base, 42);
    EXPECT_LE(temporary.size(), tvx::files::kLongestName);
    EXPECT_TRUE(tvx::files::IsTemporaryName(c.base, temporary));
    if (c.stem < c.base.size()) {
      EXPECT_FALSE(tvx::files::IsTemporaryName(c.base, "." + c.base + ".000000000000002a"));
    }
  }
  const std::u16string across = std::u16string(room - 1, u'a') + u"\U0001F600";
  EXPECT_EQ(tvx::files::TemporaryStem(across), std::u16string(room - 1, u'a'));
  const std::u16string before = std::u16string(room - 2, u'a') + u"\U0001F600";
  EXPECT_EQ(tvx::files::TemporaryStem(before), before);
}

}  // namespace
