/*
 * Checks that a release archive unpacks into a new folder with the right contents and modes, and
 * that entries reaching outside that folder are refused. Each test builds a tar.zst file in a
 * temporary home, unpacks it into a "replacement" folder and looks at the returned status and the
 * files on disk.
 */
#include "maintenance/archive_unpack.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "maintenance/maintenance_messages.hpp"
#include "support/test_home.hpp"
#include "support/update_fixtures.hpp"

namespace tessary::maintenance {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;

class ArchiveUnpack : public testing::TempHome {
 protected:
  // Packs the entries into an archive file and unpacks it. The same archive path is used for each
  // call, so the cases of a loop run one after another.
  Status unpack(const std::vector<TarEntry> &entries, const fs::path &into) {
    const fs::path archive = dir("archives") / "a.tar.zst";
    testing::write_file(archive, testing::release_archive(entries));
    return unpack_release_archive(archive, into);
  }
};

TEST_F(ArchiveUnpack, VersionFolderComesOutWithItsModesAndInnerLinks) {
  auto entries = testing::version_folder_entries("#!/bin/sh\n");
  // The type '2' is a symbolic link in tar. Its target is read from the link's own folder, so
  // "../licences/NOTICE" seen from data stays inside the tree and is allowed.
  entries.push_back({"./data/current-notice", '2', "", "../licences/NOTICE", 0777});
  entries.push_back({"./data/setuid", '0', "x", "", 04777});
  const fs::path into = dir("out") / "replacement";
  Status done = unpack(entries, into);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(testing::read_file(into / "bin" / "tessary"), "#!/bin/sh\n");
  EXPECT_EQ(testing::read_file(into / "data" / "current-notice"), "notice\n");
  struct stat info {};
  ASSERT_EQ(::stat((into / "bin" / "tessary").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((into / "data" / "setuid").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // no set-id bits, no group or other write
}

TEST_F(ArchiveUnpack, EntriesThatReachOutsideAreRefusedAndWriteNothingThere) {
  struct Case {
    const char *name;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"../ entry", {{"../escaped", '0', "x"}}},
      {"../ inside a path", {{"bin/../../escaped", '0', "x"}}},
      {"absolute name", {{"/tmp/escaped", '0', "x"}}},
      {"absolute link", {{"out", '2', "", "/tmp"}}},
      {"link that climbs out", {{"bin/", '5'}, {"bin/out", '2', "", "../../"}}},
      {"write through an inner link", {{"data/", '5'}, {"inner", '2', "", "data"}, {"inner/file", '0', "x"}}},
      {"target through an earlier link to its own folder",
       {{"data/", '5'}, {"data/d", '2', "", "."}, {"data/e", '2', "", "d/d/../../etc"}}},
      {"target through an earlier link deeper down",
       {{"data/", '5'}, {"data/up", '2', "", ".."}, {"data/e", '2', "", "up/../../etc"}}},
      {"later link on a name an earlier target walks through",
       {{"data/", '5'}, {"data/e", '2', "", "d/d/../../x"}, {"data/d", '2', "", "."}}},
      {"hard link", {{"hard", '1', "", "bin/tessary"}}},
      {"device", {{"dev", '3'}}},
  };
  // Comparing path text is not enough for the link cases. With data/d pointing to ".", the target
  // "d/d/../../etc" looks like data/etc, but following the link stays in data twice, and the two
  // ".." then climb above the root.
  for (const Case &c : cases) {
    // The index of the case gives it a folder of its own, so a file that escaped in one case
    // cannot be mistaken for another's.
    const fs::path base = dir(std::string("case-") + std::to_string(&c - cases));
    const fs::path into = base / "replacement";
    Status done = unpack(c.entries, into);
    EXPECT_EQ(done.ok() ? std::string("unpacked") : done.error(), kPackageUnsafeEntry) << c.name;
    EXPECT_FALSE(fs::exists(base / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists(into / "data" / "file")) << c.name;
  }
}

TEST_F(ArchiveUnpack, BrokenStreamIsMalformed) {
  const fs::path archive = dir("archives") / "a.tar.zst";
  std::string bytes = testing::release_archive(testing::version_folder_entries("x"));
  // Cuts the compressed stream in half, which must be reported as malformed and not as an unsafe
  // entry.
  bytes.resize(bytes.size() / 2);
  testing::write_file(archive, bytes);
  EXPECT_EQ(unpack_release_archive(archive, dir("out") / "r").error(), kPackageMalformed);
}

}  // namespace
}  // namespace tessary::maintenance
