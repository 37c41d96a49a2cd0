// The package store as zvpkg register, apply and list meet it: store paths that cannot be
// reached, what stands in the way of a package folder, names that are not fit to be folders or
// lines, what a withdraw may delete, and that a registered package is on disk before its record.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apply_fixture.hpp"

namespace {

using namespace apply_test;
using zorvane_core::package::activation::ActivationRecord;
using zorvane_core::package::admission::AdmissionDecision;
using zorvane_core::package::admission::AdmissionRecord;
using zorvane_core::package::inventory::InstalledPackageRecord;

constexpr std::string_view kId = "ob.ai.module.store";
constexpr std::string_view kStrace = "/usr/bin/strace";
constexpr std::string_view kSetpriv = "/usr/bin/setpriv";

bool executable(std::string_view path) {
  return ::access(std::string(path).c_str(), X_OK) == 0;
}

class Store : public ::testing::Test, public ApplyWorld {
 protected:
  Store() : ApplyWorld("zvpkg-store") { t.dir("archives"); }

  const fs::path archive = archive_path("store.zvpkg");
  const std::string store = (pk / "store").string();

  // zvpkg with `args`, in `cwd` (the scratch directory when empty). `unprivileged` runs it
  // without the power to pass a denied permission: as another user when the test runs as root.
  Ran zvpkg(std::vector<std::string> args, const fs::path& cwd = {},
            bool unprivileged = false) const {
    std::string program = ZV_BIN_DIR "/zvpkg";
    if (unprivileged && ::geteuid() == 0) {
      args.insert(args.begin(), {"--reuid=54321", "--regid=54321", "--clear-groups", program});
      program = kSetpriv;
    }
    return support::testing::run_program(
        program, args, RunOptions{.cwd = cwd.empty() ? t.root : cwd, .env = environment()});
  }

  Ran register_(const std::string& store_dir, bool unprivileged = false) const {
    return zvpkg({"register", archive.string(), "--inventory", inventory_path.string(),
                  "--store-dir", store_dir},
                 {}, unprivileged);
  }

  Ran apply_(const std::string& store_dir, const fs::path& cwd = {},
             bool unprivileged = false) const {
    return zvpkg({"apply", "--world", (t.root / "world.toml").string(), "--inventory",
                  inventory_path.string(), "--store-dir", store_dir, "--yes"},
                 cwd, unprivileged);
  }

  // The inventory and the registries as files, "<none>" for one that is not there.
  std::map<std::string, std::string> registries() const {
    std::map<std::string, std::string> out;
    for (const char* name : {"inventory.json", "admission.json", "authorization.json"}) {
      out[name] = fs::exists(pk / name) ? read(pk / name) : "<none>";
    }
    return out;
  }

  // Every entry below `root` with the content of each file.
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      out[fs::relative(entry.path(), root).string()] =
          entry.is_regular_file() ? support::files::read_file(entry.path()).value_or("?") : "/";
    }
    return out;
  }

  // Everything below the scratch directory open to every user, so that a run as another user
  // meets only the permission a test takes away.
  void open_to_all() const {
    ::chmod(t.root.c_str(), 0777);
    for (const auto& entry : fs::recursive_directory_iterator(t.root)) {
      if (entry.is_symlink()) continue;
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
    }
  }
};

// The faults at the store root and at the package's folders, for register, for apply's register
// and withdraw, and at the inventory's folder for list: each is the io error of its step, with
// its system text, and changes no registry; a withdraw refused on its way down changes none
// either.
TEST_F(Store, UnreachableStorePathsAreIoErrors) {
  if (::geteuid() == 0 && !executable(kSetpriv)) GTEST_SKIP() << "needs setpriv to drop root";
  const std::string long_name(300, 'x');
  const std::string long_version = "1." + std::string(300, '0');
  const fs::path bad = pk / "bad";
  const fs::path id_folder = pk / "store" / kId;
  struct Case {
    std::string what;
    std::string store, version;
    std::function<void()> make;  // the fault, made after the records
    fs::path locked;             // a folder whose permissions are taken away; empty: none
    std::string text;            // the system's
  };
  const std::vector<Case> cases = {
      {"a link loop at the store root",
       (bad / "store").string(),
       "1.0.0",
       [&] { t.link(bad, "bad"); },
       {},
       "Too many levels of symbolic links"},
      // A link, even one to itself, at the id's place is not a folder to open.
      {"a link loop at the package's folder",
       store,
       "1.0.0",
       [&] { t.link(id_folder, kId); },
       {},
       "Not a directory"},
      {"a name too long on the way to the store root",
       (pk / long_name / "store").string(),
       "1.0.0",
       [] {},
       {},
       "File name too long"},
      {"a name too long at the package's folder",
       store,
       long_version,
       [&] { t.dir(id_folder); },
       {},
       "File name too long"},
      {"a store root that cannot be searched", (bad / "store").string(), "1.0.0",
       [&] { t.dir(bad / "store"); }, bad, "Permission denied"},
      {"a package's folder that cannot be read", store, "1.0.0", [&] { t.dir(id_folder); },
       id_folder, "Permission denied"},
  };
  for (const Case& c : cases) {
    for (const std::string_view step : {"register", "apply register", "apply withdraw"}) {
      SCOPED_TRACE(fmt::format("{}: {}", step, c.what));
      fs::remove_all(pk);
      t.dir("pk");
      write_archive(archive, std::string(kId), c.version);
      const std::string description = fmt::format("{} v{}", kId, c.version);
      std::string err;
      if (step == "apply withdraw") {
        // Installed into that store, certified and authorized, and now withdrawn.
        InstalledPackageRecord record;
        record.package_id = kId;
        record.version = c.version;
        record.kind = "semantic-module";
        record.package_digest = "sha256:" + std::string(64, 'a');
        record.store_path = (fs::path(c.store) / kId / c.version).string();
        ASSERT_TRUE(PackageInventory({record}).save(inventory_path));
        const AdmissionRecord admitted{std::string(kId),
                                       c.version,
                                       record.package_digest,
                                       AdmissionDecision::Admitted,
                                       "",
                                       support::time::now(),
                                       "local-default"};
        ASSERT_TRUE(AdmissionRegistry({admitted}).save(pk / "admission.json"));
        const ActivationRecord authorized{std::string(kId),     c.version, record.package_digest,
                                          support::time::now(), {},        "default",
                                          "local-default"};
        ASSERT_TRUE(ActivationRegistry({authorized}).save(pk / "authorization.json"));
        world(entry(kId, c.version, "withdrawn"));
        err = fmt::format("error: apply failed on withdraw {}: io error: {}. completed: none\n",
                          description, c.text);
      } else {
        world(entry(kId, c.version, "registered", from_file(archive)));
        err = step == "register"
                  ? "error: io error: " + c.text + "\n"
                  : fmt::format(
                        "error: apply failed on register {}: io error: {}. completed: "
                        "fetch {}\n",
                        description, c.text, description);
      }
      c.make();
      if (!c.locked.empty()) {
        open_to_all();
        ::chmod(c.locked.c_str(), 0);
      }
      const auto before = registries();
      Ran ran = step == "register" ? register_(c.store, !c.locked.empty())
                                   : apply_(c.store, {}, !c.locked.empty());
      if (!c.locked.empty()) ::chmod(c.locked.c_str(), 0755);
      EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
      EXPECT_EQ(ran.err, err);
      EXPECT_EQ(registries(), before);
      EXPECT_FALSE(fs::exists(handoff_path));
    }
  }

  // list, with the fault at the inventory's folder.
  struct Listed {
    std::function<fs::path()> make;  // the folder
    bool locked;
    std::string text;
  };
  const std::vector<Listed> lists = {
      {[&] {
         t.link(bad, "bad");
         return bad;
       },
       false, "Too many levels of symbolic links"},
      {[&] { return pk / long_name; }, false, "File name too long"},
      {[&] {
         t.dir(bad);
         open_to_all();
         return bad;
       },
       true, "Permission denied"},
  };
  for (const Listed& l : lists) {
    fs::remove_all(pk);
    t.dir("pk");
    const fs::path folder = l.make();
    if (l.locked) ::chmod(folder.c_str(), 0);
    Ran ran = zvpkg({"list", "--inventory", (folder / "inventory.json").string()}, {}, l.locked);
    if (l.locked) ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(ran.status, 1) << l.text;
    EXPECT_EQ(ran.out, "") << l.text;
    EXPECT_EQ(ran.err, "error: io error: " + l.text + "\n");
  }
}

// A withdraw deletes nothing outside the store of its run: not through a link at the id's
// folder, not at a recorded path elsewhere, through "..", or relative to another working folder.
// Each is refused before any registry changes, and the decoy is left whole.
TEST_F(Store, AWithdrawRemovesOnlyInsideThisRunsStore) {
  struct Case {
    const char* name;
    std::string register_cwd, register_store;  // cwd relative to the scratch directory
    std::string withdraw_store;
    std::function<fs::path(ApplyWorld&)> plant;  // the decoy folder, relative to the root
    std::string store_path;                      // written into the record when not empty
    std::string error;
  };
  const std::string id(kId);
  const auto decoy = [&](ApplyWorld& w) {
    w.t.file(fs::path("decoy") / id / "1.0.0" / "keep", "kept");
    return fs::path("decoy") / id / "1.0.0";
  };
  const auto refused = [&](std::string_view path, std::string_view root) {
    return fmt::format(
        "io error: package folder {} of {}@1.0.0 is not in the store {} of this "
        "run; run with the --store-dir it was installed into",
        path, id, root);
  };
  std::vector<Case> cases;
  cases.push_back({"a link at the id's folder", "", "pk/store", "pk/store",
                   [&](ApplyWorld& w) {
                     fs::create_directories(w.t.root / "decoy");
                     fs::rename(w.pk / "store" / id, w.t.root / "decoy" / id);
                     fs::create_directory_symlink(w.t.root / "decoy" / id, w.pk / "store" / id);
                     return fs::path("decoy") / id / "1.0.0";
                   },
                   "", "io error: Not a directory"});
  cases.push_back({"an absolute path elsewhere", "", "pk/store", "pk/store", decoy,
                   "@/decoy/" + id + "/1.0.0", ""});
  cases.push_back({"a path that leaves the store through ..", "", "pk/store", "pk/store", decoy,
                   "@/pk/store/../../decoy/" + id + "/1.0.0", ""});
  cases.push_back({"a relative path, withdrawn from another folder", "elsewhere", "store",
                   "@/elsewhere/store",
                   [&](ApplyWorld& w) {
                     w.t.file(fs::path("store") / id / "1.0.0" / "keep", "kept");
                     return fs::path("store") / id / "1.0.0";
                   },
                   "", ""});
  for (Case& c : cases) {
    ApplyWorld w("zvpkg-store-case");
    const auto rooted = [&](std::string text) {
      return text.starts_with("@") ? (w.t.root.string() + text.substr(1)) : text;
    };
    const auto run = [&](const std::string& cwd, const std::string& store_dir) {
      return support::testing::run_program(
          ZV_BIN_DIR "/zvpkg",
          {"apply", "--world", (w.t.root / "world.toml").string(), "--inventory",
           w.inventory_path.string(), "--store-dir", rooted(store_dir), "--yes"},
          RunOptions{.cwd = w.t.root / cwd, .env = w.environment()});
    };
    const fs::path file = w.archive_path("store.zvpkg");
    fs::create_directories(file.parent_path());
    write_archive(file, id, "1.0.0");
    w.t.dir("elsewhere");
    w.world(entry(id, "1.0.0", "authorized", from_file(file)));
    Ran installed = run(c.register_cwd, c.register_store);
    ASSERT_EQ(installed.status, 0) << c.name << installed.err;
    const fs::path decoy_folder = w.t.root / c.plant(w);
    if (!c.store_path.empty()) {
      InstalledPackageRecord record = w.inventory().packages().at(0);
      record.store_path = rooted(c.store_path);
      ASSERT_TRUE(PackageInventory({record}).save(w.inventory_path));
    }
    const std::string recorded = w.inventory().packages().at(0).store_path;
    const std::string error =
        c.error.empty() ? refused(recorded, rooted(c.withdraw_store)) : c.error;
    const auto kept = tree(decoy_folder);
    ASSERT_FALSE(kept.empty()) << c.name;
    const auto before =
        std::map<std::string, std::string>{{"inventory", w.read(w.inventory_path)},
                                           {"admission", w.read(w.pk / "admission.json")},
                                           {"authorization", w.read(w.pk / "authorization.json")}};

    w.world(entry(id, "1.0.0", "withdrawn"));
    Ran ran = run("", c.withdraw_store);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err, fmt::format("error: apply failed on withdraw {} v1.0.0: {}. completed: "
                                   "none\n",
                                   id, error))
        << c.name;
    EXPECT_EQ(tree(decoy_folder), kept) << c.name;
    const auto after =
        std::map<std::string, std::string>{{"inventory", w.read(w.inventory_path)},
                                           {"admission", w.read(w.pk / "admission.json")},
                                           {"authorization", w.read(w.pk / "authorization.json")}};
    EXPECT_EQ(after, before) << c.name;
  }
}

// A recorded folder elsewhere at which nothing is left: the record goes, nothing is deleted.
TEST_F(Store, AWithdrawOfARecordWhoseFolderIsGoneElsewhereTakesTheRecordOut) {
  write_archive(archive, std::string(kId), "1.0.0");
  world(entry(kId, "1.0.0", "registered", from_file(archive)));
  ASSERT_EQ(apply_(store).status, 0);
  InstalledPackageRecord record = inventory().packages().at(0);
  record.store_path = (t.root / "gone" / "somewhere").string();
  ASSERT_TRUE(PackageInventory({record}).save(inventory_path));
  world(entry(kId, "1.0.0", "withdrawn"));
  Ran ran = apply_(store);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(inventory().packages().empty());
  EXPECT_TRUE(fs::is_directory(pk / "store" / kId / "1.0.0")) << "not the record's folder";
}

// Apply installs only the package its register action names.
TEST_F(Store, ApplyRegistersOnlyThePackageTheActionNames) {
  write_archive(archive, std::string(kId), "1.0.0");
  struct Case {
    std::string id, version;
  };
  for (const Case& c : {Case{"ob.ai.module.other", "9.9.9"}, Case{std::string(kId), "9.9.9"},
                        Case{"ob.ai.module.other", "1.0.0"}}) {
    fs::remove_all(pk);
    world(entry(c.id, c.version, "authorized", from_file(archive)));
    Ran ran = apply_(store);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, fmt::format("error: apply failed on register {0} v{1}: io error: archive "
                                   "{2} holds {3}@1.0.0, not {0}@{1}. completed: fetch {0} v{1}\n",
                                   c.id, c.version, archive.string(), kId));
    EXPECT_TRUE(inventory().packages().empty()) << c.id << c.version;
    EXPECT_FALSE(fs::exists(pk / "store" / kId / "1.0.0"));
    EXPECT_FALSE(fs::exists(pk / "admission.json"));
  }
  // The register command takes whatever package its archive holds.
  fs::remove_all(pk);
  Ran registered = register_(store);
  EXPECT_EQ(registered.status, 0) << registered.err;
}

// Register refuses an id or version holding a control character, which would become a folder
// name and a line of its output, and shows the name with the character written out.
TEST_F(Store, RegisterRefusesControlCharactersInNames) {
  struct Case {
    std::string id, version;
    std::string shown;  // "package id `…`" or "package version `…`"
  };
  const std::vector<Case> cases = {
      {std::string(kId), "1\nvalidation: passed", "package version `1\\nvalidation: passed`"},
      {std::string(kId), "1.0\t", "package version `1.0\\t`"},
      {std::string(kId), "1.0\r", "package version `1.0\\r`"},
      {std::string(kId), "1.\x1b[2J", "package version `1.\\x1b[2J`"},
      {std::string(kId), "1.0\x7f", "package version `1.0\\x7f`"},
      {std::string(kId), std::string("1.0\0x", 5), "package version `1.0\\0x`"},
      {"ob.ai.module.\x1b]0;title\x07", "1.0.0", "package id `ob.ai.module.\\x1b]0;title\\x07`"},
  };
  for (const Case& c : cases) {
    fs::remove_all(pk);
    package_test::PackageParts parts(c.id, c.version);
    parts.write(archive);
    Ran ran = register_(store);
    EXPECT_EQ(ran.status, 1) << c.shown;
    EXPECT_EQ(ran.out, "") << c.shown;
    EXPECT_EQ(
        ran.err,
        fmt::format("error: io error: invalid input: {} is not a single folder name\n", c.shown));
    EXPECT_FALSE(fs::exists(inventory_path)) << c.shown;
    EXPECT_TRUE(!fs::exists(pk / "store") || tree(pk / "store").size() <= 1) << c.shown;
  }
}

// At the package's place a folder or a link is replaced; anything else is not the store's and
// stays.
TEST_F(Store, RegisterKeepsAFileAtThePackagesPlace) {
  const fs::path place = pk / "store" / kId / "1.0.0";
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: cannot be made here
  };
  const std::vector<Case> cases = {
      {"a regular file",
       [&] {
         t.file(place, "not a package");
         return true;
       }},
      {"a FIFO", [&] { return ::mkfifo(place.c_str(), 0644) == 0; }},
      {"a socket",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (place.native().size() >= sizeof address.sun_path) return false;
         std::strcpy(address.sun_path, place.c_str());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       }},
      {"a device", [&] { return ::mknod(place.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) == 0; }},
  };
  write_archive(archive, std::string(kId), "1.0.0");
  for (const Case& c : cases) {
    fs::remove_all(pk);
    t.dir(place.parent_path());
    if (!c.make()) {
      std::cout << "[ skipped  ] " << c.name << ": cannot be made here\n";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(place.c_str(), &before), 0);
    Ran ran = register_(store);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.err,
              fmt::format("error: io error: {} exists and is not a folder\n", place.string()))
        << c.name;
    struct stat after {};
    ASSERT_EQ(::lstat(place.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(read(place), "not a package");
    }
    EXPECT_FALSE(fs::exists(inventory_path)) << c.name;
    // Nothing else is left in the store: no staging folder.
    EXPECT_EQ(tree(pk / "store").size(), 2u) << c.name;
  }
}

// Every file and folder of the package is flushed before the folder is renamed into place, and
// the folders holding its name after that, before the inventory is written.
TEST_F(Store, RegisteredFilesAreFlushedBeforeTheRenameIntoPlace) {
  if (!executable(kStrace)) GTEST_SKIP() << "strace is not installed";
  package_test::PackageParts parts(std::string(kId), "1.0.0");
  const std::string tool = parts.blob("tool bytes");
  const std::string skill = parts.blob("# Skill\n");
  parts.native_binaries({{"zv-tool", tool, 10, "x86", "linux", "blobs/sha256/" + tool.substr(7)}});
  parts.skill_assets({{"summarize", {{"docs/SKILL.md", skill, 8, ""}}}});
  parts.write(archive);
  const fs::path log = t.root / "strace.log";
  std::vector<std::string> args = {"-f",
                                   "-y",
                                   "-qq",
                                   "-o",
                                   log.string(),
                                   "-e",
                                   "trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2",
                                   ZV_BIN_DIR "/zvpkg",
                                   "register",
                                   archive.string(),
                                   "--inventory",
                                   inventory_path.string(),
                                   "--store-dir",
                                   store};
  auto env = environment();
  // The leak checker does not run under a tracer.
  env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  Ran ran = support::testing::run_program(std::string(kStrace), args,
                                          RunOptions{.cwd = t.root, .env = env});
  ASSERT_EQ(ran.status, 0) << ran.err;

  // The calls in order: what each flushed (by the path strace shows for its descriptor) and
  // where the rename of the staging folder and of the inventory's file come.
  std::vector<std::string> lines;
  std::istringstream in(read(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const fs::path folder = pk / "store" / kId / "1.0.0";
  std::size_t into_place = lines.size(), inventory_written = lines.size();
  std::string staging;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find("rename") == std::string::npos) continue;
    const std::size_t at = line.find("\".zv-staging-");
    if (at != std::string::npos && line.find("\"1.0.0\")") != std::string::npos &&
        into_place == lines.size()) {
      into_place = i;
      staging = (pk / "store" / line.substr(at + 1, line.find('"', at + 1) - at - 1)).string();
    }
    if (line.find("\"inventory.json\")") != std::string::npos) inventory_written = i;
  }
  ASSERT_LT(into_place, lines.size()) << read(log);
  ASSERT_LT(into_place, inventory_written) << read(log);
  const auto flushed = [&](std::size_t from, std::size_t to) {
    std::set<std::string> out;
    for (std::size_t i = from; i < to; ++i) {
      const std::string& line = lines[i];
      const std::size_t call = line.find("fsync(");
      if (call == std::string::npos) continue;
      const std::size_t open = line.find('<', call), close = line.find(">)", call);
      if (open != std::string::npos && close != std::string::npos) {
        out.insert(line.substr(open + 1, close - open - 1));
      }
    }
    return out;
  };
  // Before: every entry of the folder, under its staging name, and that folder itself.
  std::set<std::string> want = {staging};
  for (const auto& [name, content] : tree(folder)) want.insert(staging + "/" + name);
  const std::set<std::string> before = flushed(0, into_place);
  for (const std::string& path : want) EXPECT_TRUE(before.contains(path)) << path << read(log);
  // After, before the inventory: the id's folder and the store, then the folders that hold the
  // names of those created on the way (the store and pk/).
  const std::set<std::string> after = flushed(into_place, inventory_written);
  for (const fs::path& path : {pk / "store" / kId, pk / "store", pk, t.root}) {
    EXPECT_TRUE(after.contains(path.string())) << path << read(log);
  }
}

}  // namespace
