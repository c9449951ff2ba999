// The file toolkit: the owning descriptor, reads, and the replace-by-rename
// write with its failures.
#include "core/files.h"
#include "core/ids.h"
#include "platform/paths.h"

#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

using namespace murla;
namespace fs = std::filesystem;
using test_support::readFile;
using test_support::runWithFileSizeLimit;
using test_support::writeFile;

namespace {

std::string freshDir() {
  std::string dir = platform::tempDir() + "files-test-" + ids::uuid();
  fs::create_directories(dir);
  return dir;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }
bool isCloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The names in `dir` other than `keep`: a failed write must leave none.
std::set<std::string> strayNames(const std::string& dir, const std::set<std::string>& keep) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!keep.count(name)) out.insert(name);
  }
  return out;
}

}  // namespace

TEST(FilesFd, OwnsExactlyOneDescriptor) {
  const std::string dir = freshDir();
  writeFile(dir + "/f", "x");
  int raw = -1;
  {
    auto opened = files::open(dir + "/f", O_RDONLY);
    ASSERT_TRUE(opened) << opened.message();
    raw = opened->get();
    EXPECT_TRUE(isCloexec(raw));
    files::Fd moved = std::move(opened).value();
    EXPECT_EQ(moved.get(), raw);
    files::Fd assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw)) << "closed when the owner went out of scope";

  // release() hands the descriptor over; reset() closes the old one.
  auto a = files::open(dir + "/f", O_RDONLY);
  auto b = files::open(dir + "/f", O_RDONLY);
  ASSERT_TRUE(a && b);
  const int first = a->get(), second = b->get();
  a->reset(b->release());
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(a->get(), second);
  EXPECT_TRUE(a->close().ok());
  EXPECT_FALSE(isOpen(second));
  EXPECT_FALSE(a->valid());
}

TEST(FilesRead, WholeFilesAndTheirFailures) {
  const std::string dir = freshDir();
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeFile(dir + "/big", big);
  writeFile(dir + "/empty", "");
  fs::create_directories(dir + "/folder");
  const int before = openFdCount();

  EXPECT_EQ(readFile(dir + "/big"), big);
  auto empty = files::readAll(dir + "/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  const struct {
    std::string path;
    int code;
  } failures[] = {
      {dir + "/missing", ENOENT},
      {dir + "/folder", EISDIR},
      {dir + "/big/below-a-file", ENOTDIR},
  };
  for (const auto& f : failures) {
    auto r = files::readAll(f.path);
    EXPECT_FALSE(r) << f.path;
    EXPECT_EQ(r.code(), f.code) << f.path;
    EXPECT_NE(r.message().find(f.path), std::string::npos) << "the message names the path: " << r.message();
    EXPECT_FALSE(files::read(f.path).has_value()) << f.path;
  }
  EXPECT_EQ(files::readAll(dir + "/missing").message(), "open " + dir + "/missing: No such file or directory");
  EXPECT_EQ(openFdCount(), before) << "no descriptor left open";
}

TEST(FilesRead, RangesAtAndPastTheEnd) {
  const std::string dir = freshDir();
  const std::string path = dir + "/digits";
  writeFile(path, "0123456789");
  const struct {
    std::uint64_t offset;
    std::size_t length;
    const char* expected;
  } cases[] = {
      {0, 4, "0123"}, {3, 100, "3456789"}, {8, 4, "89"}, {9, 1, "9"},
      {10, 4, ""},    {11, 4, ""},         {1u << 30, 4, ""}, {2, 0, ""},
  };
  auto fd = files::open(path, O_RDONLY);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd->get(), 5, SEEK_SET), 5);
  for (const auto& c : cases) {
    auto byFd = files::readRange(fd->get(), c.offset, c.length);
    ASSERT_TRUE(byFd) << byFd.message();
    EXPECT_EQ(*byFd, c.expected) << c.offset << "+" << c.length;
    auto byPath = files::readRange(path, c.offset, c.length);
    ASSERT_TRUE(byPath) << byPath.message();
    EXPECT_EQ(*byPath, c.expected) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 5) << "the descriptor's own offset is untouched";
  EXPECT_EQ(files::readRange(dir + "/missing", 0, 4).code(), ENOENT);
}

TEST(FilesWrite, ReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
  const std::string dir = freshDir();
  const std::string path = dir + "/state.json";
  // The mode asked for is the mode the file gets, under any umask.
  for (const mode_t mask : {mode_t(022), mode_t(0), mode_t(077)}) {
    const mode_t oldMask = ::umask(mask);
    for (const auto& [mode, sync] : {std::pair{mode_t(0600), files::Sync::None}, {mode_t(0644), files::Sync::File},
                                     {mode_t(0640), files::Sync::FileAndFolder}}) {
      const std::string bytes = "content with mode " + std::to_string(mode);
      auto written = files::writeAtomically(path, bytes, {mode, sync});
      ASSERT_TRUE(written) << written.message();
      EXPECT_EQ(readFile(path), bytes);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, mode) << "umask " << mask;
      EXPECT_EQ(strayNames(dir, {"state.json"}), std::set<std::string>());
    }
    ::umask(oldMask);
  }

  // A link at the path is replaced, never written through.
  writeFile(dir + "/target", "not yours");
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
  ASSERT_TRUE(files::writeAtomically(path, "new"));
  EXPECT_EQ(readFile(dir + "/target"), "not yours");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readFile(path), "new");
}

// Every way the write can fail leaves the old file as it was and no
// temporary file behind.
TEST(FilesWrite, FailuresKeepTheOldFile) {
  const std::string dir = freshDir();
  const std::string old = "the old content";
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> arrange;
    int code;
  };
  const std::vector<Case> cases = {
      {"folder missing", dir + "/missing/state.json", [] {}, ENOENT},
      {"folder is a file", dir + "/plain/state.json", [&] { writeFile(dir + "/plain", old); }, ENOTDIR},
      {"path is a folder with content", dir + "/busy",
       [&] { fs::create_directories(dir + "/busy/inside"); }, EISDIR},
  };
  const int before = openFdCount();
  for (const auto& c : cases) {
    c.arrange();
    auto entriesBefore = strayNames(dir, {});
    auto written = files::writeAtomically(c.path, "new content");
    EXPECT_FALSE(written) << c.name;
    EXPECT_EQ(written.code(), c.code) << c.name << ": " << written.message();
    EXPECT_NE(written.message().find(c.path), std::string::npos) << written.message();
    EXPECT_EQ(strayNames(dir, {}), entriesBefore) << c.name << ": nothing added";
  }
  EXPECT_EQ(readFile(dir + "/plain"), old);
  EXPECT_TRUE(fs::is_directory(dir + "/busy/inside"));
  EXPECT_EQ(openFdCount(), before);

  // The new content does not fit (a full disk; here a file size limit): the
  // write fails part-way, after the temporary file exists.
  writeFile(dir + "/state.json", old);
  const int status = runWithFileSizeLimit(old.size(), [&] {
    auto written = files::writeAtomically(dir + "/state.json", std::string(4096, 'n'));
    return !written && written.code() == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "1: the write did not fail with EFBIG";
  EXPECT_EQ(readFile(dir + "/state.json"), old);
  EXPECT_EQ(strayNames(dir, {"state.json", "plain", "busy"}), std::set<std::string>());
}

// A writer killed mid-write leaves its temporary file: at the next start
// such leftovers go, but only where the name is exactly a temporary of that
// file, the pid names no process and the file is a plain file.
TEST(FilesWrite, TemporariesOfDeadWritersAreRemovedAndNothingElse) {
  const std::string dir = freshDir();
  const std::string path = dir + "/state.json";
  writeFile(path, "{}");
  // A process that has ended (reaped), and one still at work.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t live = ::fork();
  if (live == 0) {
    char c;
    ::close(hold[1]);
    (void)!::read(hold[0], &c, 1);  // until the test lets go
    ::_exit(0);
  }
  ASSERT_GT(live, 0);
  ::close(hold[0]);
  const std::string d = std::to_string(dead), l = std::to_string(live), me = std::to_string(::getpid());
  const std::set<std::string> removed = {"state.json.tmp." + d + ".0", "state.json.tmp." + d + ".18446744073709551615"};
  const std::set<std::string> kept = {
      "state.json", "state.json.tmp." + l + ".0", "state.json.tmp." + me + ".3",
      // Other shapes of name: another program's, or another file's.
      "state.json.tmp." + d, "state.json.tmp." + d + ".", "state.json.tmp." + d + ".1.bak", "state.json.tmp." + d + ".x",
      "state.json.tmp.-" + d + ".0", "state.json.tmp.0.0", "xstate.json.tmp." + d + ".0", "other.json.tmp." + d + ".0",
      ".state.json." + d + ".tmp", "state.json.tmp." + d + "0000000000.0", "target",
      // A folder and a link under a matching name are nobody's temporary.
      "state.json.tmp." + d + ".7", "state.json.tmp." + d + ".8"};
  for (const auto& name : removed) writeFile(dir + "/" + name, "cut short");
  for (const auto& name : kept) {
    if (name == "state.json" || name.ends_with(".7") || name.ends_with(".8")) continue;
    writeFile(dir + "/" + name, "someone's");
  }
  fs::create_directory(dir + "/state.json.tmp." + d + ".7");
  ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/state.json.tmp." + d + ".8").c_str()), 0);

  EXPECT_EQ(files::removeTemporariesOfDeadWriters(path), removed.size());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(readFile(dir + "/target"), "someone's");
  EXPECT_EQ(readFile(path), "{}");
  // Once the live writer has gone, its leftover goes too.
  ::close(hold[1]);
  ASSERT_EQ(::waitpid(live, nullptr, 0), live);
  EXPECT_EQ(files::removeTemporariesOfDeadWriters(path), 1u);
  EXPECT_FALSE(fs::exists(dir + "/state.json.tmp." + l + ".0"));
  fs::remove_all(dir);
}

// Writers that race on one file each use a temporary name of their own, and
// a reader that takes no lock only ever sees one complete version.
TEST(FilesWrite, ConcurrentWritersAndReadersSeeWholeVersions) {
  const std::string dir = freshDir();
  const std::string path = dir + "/shared.json";
  auto version = [](int writer, int i) { return std::string(3000 + writer * 7 + i % 5, static_cast<char>('a' + writer)); };
  ASSERT_TRUE(files::writeAtomically(path, version(0, 0), {0644, files::Sync::None}));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, torn{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        if (!files::writeAtomically(path, version(w, i), {0644, files::Sync::None})) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      auto seen = files::read(path);
      if (!seen || seen->empty() || seen->find_first_not_of(seen->front()) != std::string::npos) ++torn;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(strayNames(dir, {"shared.json"}), std::set<std::string>());
}

TEST(FilesCreateNew, NeverReplacesAnything) {
  const std::string dir = freshDir();
  ASSERT_TRUE(files::createNew(dir + "/copy", "bytes", 0600));
  EXPECT_EQ(readFile(dir + "/copy"), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(files::createNew(dir + "/copy", "other").code(), EEXIST);
  EXPECT_EQ(readFile(dir + "/copy"), "bytes");
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(files::createNew(dir + "/link", "through").code(), EEXIST);
  EXPECT_FALSE(fs::exists(dir + "/nowhere")) << "a dangling link is not followed";
}

TEST(FilesCopyToNew, CopiesRegularFilesOnlyAndNeverReplaces) {
  const std::string dir = freshDir();
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  writeFile(dir + "/source", bytes);
  ASSERT_TRUE(files::copyToNew(dir + "/source", dir + "/copy", 0600));
  EXPECT_EQ(readFile(dir + "/copy"), bytes);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing already at the destination is replaced, not even a dangling link.
  writeFile(dir + "/other", "other");
  EXPECT_EQ(files::copyToNew(dir + "/other", dir + "/copy").code(), EEXIST);
  EXPECT_EQ(readFile(dir + "/copy"), bytes);
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_EQ(files::copyToNew(dir + "/other", dir + "/link").code(), EEXIST);
  EXPECT_FALSE(fs::exists(dir + "/nowhere"));

  // A pipe without a writer, a folder and a missing file fail at once and
  // leave no destination behind.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // Opening the pipe to read it would wait for a writer for ever.
  auto copying = std::async(std::launch::async, [&] { return files::copyToNew(dir + "/fifo", dir + "/from-fifo"); });
  const bool returned = copying.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!returned) ::close(::open((dir + "/fifo").c_str(), O_WRONLY | O_NONBLOCK));  // lets it end
  ASSERT_TRUE(returned) << "copying a pipe waited for a writer";
  EXPECT_EQ(copying.get().code(), EINVAL);
  EXPECT_EQ(files::copyToNew(dir, dir + "/from-folder").code(), EINVAL);
  EXPECT_EQ(files::copyToNew(dir + "/missing", dir + "/from-missing").code(), ENOENT);
  EXPECT_EQ(strayNames(dir, {"source", "copy", "other", "link", "fifo"}), std::set<std::string>());
}

TEST(FilesCopyToNew, AFailedCopyLeavesNoPartialFile) {
  const std::string dir = freshDir();
  writeFile(dir + "/source", std::string(256 * 1024, 'x'));
  const int status = runWithFileSizeLimit(64 * 1024, [&] {
    const auto s = files::copyToNew(dir + "/source", dir + "/copy");
    if (s.ok()) return 1;
    return fs::exists(dir + "/copy") ? 2 : 0;
  });
  EXPECT_EQ(status, 0);
}

namespace {

mode_t permissionsAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the umask for one scope.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

}  // namespace

// Under a umask of 000 nothing this program makes is open to others: each
// way of making a file or a folder sets the mode it names.
TEST(FilesModes, WhatIsMadeGetsItsModeWhateverTheUmask) {
  const std::string dir = freshDir();
  const ScopedUmask open(0);
  writeFile(dir + "/source", "bytes");

  ASSERT_TRUE(files::makeFolders(dir + "/a/b/c"));
  ASSERT_TRUE(files::makeParentFolders(dir + "/d/e/file"));
  ASSERT_TRUE(files::writeAtomically(dir + "/written", "w"));
  ASSERT_TRUE(files::createNew(dir + "/created", "c"));
  ASSERT_TRUE(files::copyToNew(dir + "/source", dir + "/copied"));
  ASSERT_TRUE(files::open(dir + "/appended", O_WRONLY | O_CREAT | O_APPEND));
  ASSERT_TRUE(files::open(dir + "/exclusive", O_WRONLY | O_CREAT | O_EXCL, 0640));
  ASSERT_TRUE(files::open(dir + "/shared", O_RDWR | O_CREAT, 0644));
  const struct {
    const char* name;
    mode_t mode;
  } made[] = {
      {"/a", 0700},        {"/a/b", 0700},     {"/a/b/c", 0700},   {"/d", 0700},          {"/d/e", 0700},
      {"/written", 0600},  {"/created", 0600}, {"/copied", 0600},  {"/appended", 0600},   {"/exclusive", 0640},
      {"/shared", 0644},
  };
  for (const auto& m : made) EXPECT_EQ(permissionsAt(dir + m.name), m.mode) << m.name;
  EXPECT_FALSE(fs::exists(dir + "/d/e/file")) << "only the folders are made";

  // What is there already keeps its mode: a folder, and a file opened again.
  ::chmod((dir + "/a/b").c_str(), 0755);
  ::chmod((dir + "/appended").c_str(), 0640);
  ASSERT_TRUE(files::makeFolders(dir + "/a/b/new"));
  ASSERT_TRUE(files::open(dir + "/appended", O_WRONLY | O_CREAT | O_APPEND));
  EXPECT_EQ(permissionsAt(dir + "/a/b"), 0755u);
  EXPECT_EQ(permissionsAt(dir + "/a/b/new"), 0700u);
  EXPECT_EQ(permissionsAt(dir + "/appended"), 0640u);
}

TEST(FilesModes, FoldersAreMadeThroughLinksButNotThroughFiles) {
  const std::string dir = freshDir();
  fs::create_directories(dir + "/real");
  ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_TRUE(files::makeFolders(dir + "/link/inside"));
  EXPECT_TRUE(fs::is_directory(dir + "/real/inside"));
  writeFile(dir + "/file", "x");
  const Status blocked = files::makeFolders(dir + "/file/inside");
  EXPECT_EQ(blocked.code(), ENOTDIR);
  EXPECT_NE(blocked.message().find(dir + "/file"), std::string::npos) << blocked.message();
  EXPECT_EQ(files::makeFolders("").code(), ENOENT);
  EXPECT_TRUE(files::makeFolders(dir + "//double//slashes/"));
  EXPECT_TRUE(fs::is_directory(dir + "/double/slashes"));
}

// Another program's file read with a cap: nothing past the cap is ever held,
// whatever stands at the path.
TEST(FilesRead, ACappedReadRefusesMoreThanItsCap) {
  const std::string dir = freshDir();
  writeFile(dir + "/fits", std::string(64, 'x'));
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  {
    // A gigabyte that takes no room on disk.
    auto big = files::open(dir + "/huge", O_WRONLY | O_CREAT);
    ASSERT_TRUE(big);
    ASSERT_EQ(::ftruncate(big->get(), off_t{1} << 30), 0);
  }
  auto fits = files::readRegular(dir + "/fits", 64);
  ASSERT_TRUE(fits) << fits.message();
  EXPECT_EQ(*fits, std::string(64, 'x'));
  const struct {
    std::string path;
    std::size_t cap;
    int code;
  } refused[] = {
      {dir + "/fits", 63, EFBIG},
      {dir + "/huge", 1 << 20, EFBIG},
      // Its size says 0: only the read finds out how much there is.
      {"/proc/self/maps", 16, EFBIG},
      {dir + "/fifo", 1 << 20, EINVAL},
      {dir + "/zero", 1 << 20, EINVAL},
      {dir + "/missing", 1 << 20, ENOENT},
  };
  for (const auto& r : refused) {
    const auto read = files::readRegular(r.path, r.cap);
    EXPECT_EQ(read.code(), r.code) << r.path << ": " << read.message();
  }
  EXPECT_EQ(files::readRegular(dir + "/fits", 63).message(), dir + "/fits: larger than 63 bytes");

  // The gigabyte is refused within a memory limit it would break.
  const int status = test_support::runWithMemoryLimit(256 << 20, [&] {
    return files::readRegular(dir + "/huge", 1 << 20).code() == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(FilesUnnamed, HasNoNameAndGoesWithItsDescriptor) {
  const std::string dir = freshDir();
  const int before = openFdCount();
  {
    auto made = files::openUnnamed(dir);
    ASSERT_TRUE(made) << made.message();
    EXPECT_TRUE(isCloexec(made->get()));
    EXPECT_TRUE(strayNames(dir, {}).empty()) << "nothing in the folder names it";
    ASSERT_TRUE(files::writeAll(made->get(), "first block, second block").ok());
    auto back = files::readRange(made->get(), 13, 6);
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(*back, "second");
    struct stat st {};
    ASSERT_EQ(::fstat(made->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only this user may read it";
    EXPECT_EQ(st.st_nlink, 0u);
  }
  EXPECT_EQ(openFdCount(), before);
  EXPECT_TRUE(strayNames(dir, {}).empty());
  auto missing = files::openUnnamed(dir + "/missing");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.code(), ENOENT);
}
