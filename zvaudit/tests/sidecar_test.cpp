/*
 * Calls the evidence functions of zvaudit::sidecar on a temporary session folder and compares the
 * files they leave under sidecars/ with the exact expected text. The programs those functions
 * start are short shell scripts in a folder that PATH alone points to, so a case picks output,
 * exit status or absence by what it writes there. Program failures are expected to end up inside
 * the evidence with the call still succeeding, while a failed write of the evidence itself is
 * expected as an error. The last case leaves the scripts aside and asks the installed nix-store.
 */
#include "zvaudit/sidecar.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "fixture.hpp"
#include "support/digest.hpp"
#include "support/json_read.hpp"
#include "support/process.hpp"
#include "support/testing/env.hpp"
#include "support/testing/tree.hpp"
#include "support/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using support::testing::ScopedEnv;
using support::testing::Tree;
using zvaudit::sidecar::SidecarEvidence;
using zvaudit_test::mode_of;
using zvaudit_test::read_text;
using zvaudit_test::script;

// The SHA-256 of zero bytes, used for an empty file as well as for evidence made from empty text
// or output.
constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A session folder with its sidecars folder, and a folder of stand-in programs that is the
// whole search path.
struct Session {
  // Must stay the first member: dir and bin are initialised from tree.root, and members are
  // initialised in the order of their declaration.
  Tree tree;
  fs::path dir = tree.root / "session";
  fs::path bin = tree.root / "bin";
  ScopedEnv env;
  // The sidecars folder is made here because the writers do not create it; WriteErrors removes it
  // again and gets an error.
  Session() {
    tree.dir("session/sidecars");
    tree.dir("bin");
    // With bin as the only entry, a program that a case does not write is surely missing, whatever
    // the machine has installed. The scripts themselves run under this PATH too, so they must get
    // by with what the shell has built in, such as printf, echo and kill.
    env.set("PATH", bin.string());
  }
  // Writing a name a second time replaces the script, which lets one case run `company` with two
  // behaviours.
  fs::path program(const std::string& name, std::string_view body) const {
    return script(tree, fs::path("bin") / name, body);
  }
  std::string evidence(std::string_view name) const { return read_text(dir / "sidecars" / name); }
};

// The record describes the file as it lies on disk; a new file is private to its owner.
void expect_describes(const Session& s, const SidecarEvidence& e, std::string_view name,
                      bool created = true) {
  // Size and hash are taken from the file as read back, not from what the caller passed in, so a
  // record that matches the input but not the disk fails.
  const std::string content = s.evidence(name);
  EXPECT_EQ(e.name, name);
  EXPECT_EQ(e.path, "sidecars/" + std::string(name));
  EXPECT_EQ(e.bytes, content.size());
  EXPECT_EQ(e.sha256, support::digest::sha256_hex(content));
  // Pass false for a file that was there before the write: it keeps its former mode, which need
  // not be 0600.
  if (created) {
    EXPECT_EQ(mode_of(s.dir / "sidecars" / name), 0600u);
  }
}

TEST(Sidecar, Sha256File) {
  Tree tree;
  // 3 * 8192 + 5 = 24581 bytes, so a reader working in blocks of 8192 or another power of two ends
  // on a partial block.
  std::string big(3 * 8192 + 5, 'q');
  tree.file("empty", "");
  tree.file("abc", "abc");
  tree.file("big", big);
  EXPECT_EQ(zvaudit::sidecar::sha256_file(tree.root / "empty"), kEmptySha);
  EXPECT_EQ(zvaudit::sidecar::sha256_file(tree.root / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(zvaudit::sidecar::sha256_file(tree.root / "big"), support::digest::sha256_hex(big));
  auto missing = zvaudit::sidecar::sha256_file(tree.root / "missing");
  // Has to be an ASSERT, since error() may be used only on a result that holds no value.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory");
}

TEST(Sidecar, WritesReplaceWholeAndDescribeTheFile) {
  Session s;
  // 27 bytes replaced by the 3 of "new": a write over the old content without cutting it would
  // leave 24 old bytes behind.
  s.tree.file("session/sidecars/out.txt", "an older and longer content");
  // Read before the write, because afterwards there is nothing left to compare the mode with.
  const unsigned old_mode = mode_of(s.dir / "sidecars" / "out.txt");
  auto text = zvaudit::sidecar::write_sidecar(s.dir, "out.txt", "new");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(s.evidence("out.txt"), "new");
  expect_describes(s, *text, "out.txt", false);
  EXPECT_EQ(mode_of(s.dir / "sidecars" / "out.txt"), old_mode);  // a replaced file keeps it
  // The compact form has its keys in alphabetical order. The hash is spliced in from the record
  // itself, which is sound here because expect_describes has already compared it with the file.
  EXPECT_EQ(
      json::write_compact(to_json(*text)),
      R"({"bytes":3,"name":"out.txt","path":"sidecars/out.txt","sha256":")" + text->sha256 + "\"}");

  auto empty = zvaudit::sidecar::write_sidecar(s.dir, "empty.txt", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->sha256, kEmptySha);

  // The keys are out of order at both levels and the letter is an escape. The file must come out
  // with a before b and x before y, indented by two spaces, with the letter as its two UTF-8 bytes
  // and a line end after the last brace.
  auto value = json::read_document<json::Value>(R"({"b":[{"y":1,"x":2}],"a":"\u00e9"})");
  auto doc = zvaudit::sidecar::write_json_sidecar(s.dir, "doc.json", *value);
  ASSERT_TRUE(doc);
  EXPECT_EQ(s.evidence("doc.json"),
            "{\n  \"a\": \"\xc3\xa9\",\n  \"b\": [\n    {\n      \"x\": 2,\n      \"y\": 1\n"
            "    }\n  ]\n}\n");
  expect_describes(s, *doc, "doc.json");
}

TEST(Sidecar, WriteErrors) {
  Session s;
  // fs::remove takes away only an empty folder, so this has to come before anything is written to
  // it.
  fs::remove(s.dir / "sidecars");
  auto no_folder = zvaudit::sidecar::write_sidecar(s.dir, "x.txt", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "io error: No such file or directory");
  // The folder is still missing in this loop, yet the error is about the name: names are checked
  // before the file system is touched. An empty name, the two dot names and a name with a slash
  // are refused.
  for (std::string_view name : {"", ".", "..", "a/b", "../x"}) {
    auto refused = zvaudit::sidecar::write_sidecar(s.dir, name, "x");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "invalid evidence file name: " + std::string(name));
  }
}

TEST(CompanySnapshot, OutputOfACleanExitIsKeptAsItIs) {
  Session s;
  // Prints its arguments: not JSON, kept anyway.
  s.program("company", "printf '%s|' \"$@\"\n");
  // printf repeats its format for each argument, so every bar marks the end of one argument. Words
  // joined into one, as in "node info|", would show up in the comparisons below.
  for (const auto& snapshot : zvaudit::sidecar::kCompanySnapshots) {
    auto e = zvaudit::sidecar::run_company_json_sidecar(s.dir, snapshot.file, snapshot.args);
    ASSERT_TRUE(e) << e.error().message();
    expect_describes(s, *e, snapshot.file);
  }
  EXPECT_EQ(s.evidence("company-principal-show.json"), "principal|show|--format|json|");
  EXPECT_EQ(s.evidence("company-principal-validate.json"), "principal|validate|--format|json|");
  EXPECT_EQ(s.evidence("company-governance-packages.json"),
            "principal|packages|list|--format|json|");
  EXPECT_EQ(s.evidence("company-node-info.json"), "node|info|--format|json|");
  EXPECT_EQ(s.evidence("company-governance-rollback.json"),
            "rollback|show|governance|--format|json|");

  // The same evidence name is written again. A clean exit without output leaves an empty file, not
  // a failure record.
  s.program("company", "exit 0\n");
  // Entry 3 must be the `node info` command, as the file name is passed separately; a change in
  // the order of kCompanySnapshots has to be followed here and in FailuresAreRecorded.
  auto empty = zvaudit::sidecar::run_company_json_sidecar(
      s.dir, "company-node-info.json", zvaudit::sidecar::kCompanySnapshots[3].args);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->sha256, kEmptySha);
}

TEST(CompanySnapshot, FailuresAreRecorded) {
  // The part that the three expected records share. Keys are sorted, so command precedes status,
  // stderr and stdout.
  const std::string command =
      "  \"command\": [\n    \"company\",\n    \"node\",\n    \"info\",\n    \"--format\",\n"
      "    \"json\"\n  ],\n";
  // An exit code is recorded as a number; a script that kills itself has none and gives null.
  // Output is kept untrimmed, line end included. Byte 0377 can't occur in UTF-8 and 0303 opens a
  // two-byte character that never ends, so each becomes the three bytes of the replacement
  // character.
  const std::tuple<std::string, std::string> cases[] = {
      {"printf 'partial'; printf 'bad thing\\n' >&2; exit 2\n",
       "{\n" + command +
           "  \"status\": 2,\n  \"stderr\": \"bad thing\\n\",\n  \"stdout\": \"partial\"\n}\n"},
      {"kill -9 $$\n", "{\n" + command +
                           "  \"status\": null,\n  \"stderr\": \"\",\n"
                           "  \"stdout\": \"\"\n}\n"},
      // Output that is not UTF-8 is kept as text with replacement characters.
      {"printf 'a\\377b'; printf '\\303' >&2; exit 1\n",
       "{\n" + command +
           "  \"status\": 1,\n  \"stderr\": \"\xef\xbf\xbd\",\n  \"stdout\": \"a\xef\xbf\xbd"
           "b\"\n}\n"},
  };
  for (const auto& [body, want] : cases) {
    // A new folder for each case, so that the evidence file is newly created and the check for
    // mode 0600 applies.
    Session s;
    s.program("company", body);
    auto e = zvaudit::sidecar::run_company_json_sidecar(
        s.dir, "company-node-info.json", zvaudit::sidecar::kCompanySnapshots[3].args);
    // The failure of the command is the content of the evidence; the call itself succeeds.
    ASSERT_TRUE(e) << body;
    EXPECT_EQ(s.evidence("company-node-info.json"), want) << body;
    expect_describes(s, *e, "company-node-info.json");
  }
}

TEST(CompanySnapshot, MissingProgramGivesFiveErrorRecords) {
  Session s;  // nothing on PATH
  for (const auto& snapshot : zvaudit::sidecar::kCompanySnapshots) {
    auto e = zvaudit::sidecar::run_company_json_sidecar(s.dir, snapshot.file, snapshot.args);
    ASSERT_TRUE(e);
    // Builds the array with the comma in front of each further word: the program name comes first,
    // then the arguments of the snapshot.
    std::string command = "[\n    \"company\"";
    for (std::string_view arg : snapshot.args) command += ",\n    \"" + std::string(arg) + "\"";
    // A program that never started has an error key in place of status, stderr and stdout.
    EXPECT_EQ(
        s.evidence(snapshot.file),
        "{\n  \"command\": " + command + "\n  ],\n  \"error\": \"No such file or directory\"\n}\n");
    expect_describes(s, *e, snapshot.file);
  }
}

// `sha` goes in as given, so callers pass it with its quotes or as null, and `version` is a block
// of lines already indented. Nothing is escaped: the paths must hold no quote, backslash or
// control character.
std::string provenance_json(const std::string& path, const std::string& real,
                            const std::string& sha, const std::string& version) {
  return "{\n  \"binary_path\": \"" + path + "\",\n  \"binary_realpath\": \"" + real +
         "\",\n  \"binary_sha256\": " + sha + ",\n  \"version\": {\n" + version + "\n  }\n}\n";
}

// Echoes its first two arguments after a fixed line, so the closure file shows which option and
// which path nix-store was called with.
constexpr std::string_view kNixStub = "printf '/nix/store/aaaa-dep\\n%s %s\\n' \"$1\" \"$2\"\n";

TEST(Provenance, ProgramThroughALink) {
  Session s;
  s.program("nix-store", kNixStub);
  // Lies outside bin and can be reached only by path. The blanks and line ends around both outputs
  // must be gone from the record, unlike in the company records.
  const fs::path agent =
      script(s.tree, "opt/agent", "printf '  agent 1.2.3 \\n\\n'; printf ' warn\\n' >&2\n");
  s.tree.link("agent-link", agent);
  const std::string program = (s.tree.root / "agent-link").string();
  // Resolved here as well, since the temporary folder may itself lie behind a link.
  const std::string real = fs::canonical(agent).string();

  auto p = zvaudit::sidecar::executable_provenance(s.dir, "agent-tool-launch.json",
                                                   "nix-closure-launch.txt", program);
  ASSERT_TRUE(p) << p.error().message();
  // The record keeps the link as it was given, while the real path, the hash and the nix-store
  // query below all go by the file behind it.
  EXPECT_EQ(s.evidence("agent-tool-launch.json"),
            provenance_json(program, real, "\"" + *zvaudit::sidecar::sha256_file(agent) + "\"",
                            "    \"status\": 0,\n    \"stderr\": \"warn\",\n"
                            "    \"stdout\": \"agent 1.2.3\""));
  EXPECT_EQ(s.evidence("nix-closure-launch.txt"), "/nix/store/aaaa-dep\n-qR " + real + "\n");
  expect_describes(s, p->record, "agent-tool-launch.json");
  expect_describes(s, p->closure, "nix-closure-launch.txt");
}

// A bare name is the file that PATH gives, as the command would run it; a file of that name in
// the working folder is not it.
TEST(Provenance, BareNameIsFoundOnThePath) {
  Session s;
  s.program("nix-store", kNixStub);
  const fs::path agent = s.program("agent", "echo 'v9'; exit 4\n");
  s.tree.file("cwd/agent", "a different file, not executable");
  const fs::path saved = fs::current_path();
  fs::current_path(s.tree.root / "cwd");
  auto p = zvaudit::sidecar::executable_provenance(s.dir, "agent-tool-final.json",
                                                   "nix-closure-final.txt", "agent");
  // Put back before the ASSERT, which would leave the function and keep the whole process in this
  // folder for the tests that follow.
  fs::current_path(saved);
  ASSERT_TRUE(p);
  const std::string real = fs::canonical(agent).string();
  // Exit status 4 from the version call is recorded like any other and does not fail the
  // provenance.
  EXPECT_EQ(s.evidence("agent-tool-final.json"),
            provenance_json("agent", real, "\"" + *zvaudit::sidecar::sha256_file(agent) + "\"",
                            "    \"status\": 4,\n    \"stderr\": \"\",\n    \"stdout\": \"v9\""));
  EXPECT_EQ(s.evidence("nix-closure-final.txt"), "/nix/store/aaaa-dep\n-qR " + real + "\n");
}

TEST(Provenance, ProgramThatCannotBeFoundOrRun) {
  const std::string version_error = "    \"error\": \"No such file or directory\"";
  // A bare name, a path with a slash and a name that is not UTF-8. With nothing to resolve, the
  // real path repeats the given text and the hash is null.
  const std::tuple<std::string, std::string> cases[] = {
      {"no-such-agent", provenance_json("no-such-agent", "no-such-agent", "null", version_error)},
      {"./missing/agent",
       provenance_json("./missing/agent", "./missing/agent", "null", version_error)},
      {"bad\xff", provenance_json("bad\xef\xbf\xbd", "bad\xef\xbf\xbd", "null", version_error)},
  };
  for (const auto& [program, want] : cases) {
    Session s;
    // Sends the queried path to standard error and fails, so the closure text proves that
    // nix-store is still asked, with the program text as given. The final line end comes from the
    // writer, as the script prints none.
    s.program("nix-store", "printf '%s' \"$2\" >&2; exit 1\n");
    auto p = zvaudit::sidecar::executable_provenance(s.dir, "p.json", "c.txt", program);
    ASSERT_TRUE(p) << program;
    EXPECT_EQ(s.evidence("p.json"), want);
    EXPECT_EQ(s.evidence("c.txt"), "nix-store -qR failed: status=Some(1)\nstderr=" +
                                       support::utf8::decode_lossy(program) + "\n");
  }
}

TEST(Provenance, VersionOutputThatIsNotUtf8) {
  Session s;
  s.program("nix-store", "exit 0\n");
  // Trimming takes the line end and the tab in front of "detail" but leaves the replacement
  // characters at the edges.
  s.program("agent", "printf '\\377 v1 \\n'; printf '\\n\\tdetail \\376\\n' >&2; exit 3\n");
  auto p = zvaudit::sidecar::executable_provenance(s.dir, "p.json", "c.txt", "agent");
  ASSERT_TRUE(p);
  const std::string text = s.evidence("p.json");
  EXPECT_NE(text.find("    \"status\": 3,\n    \"stderr\": \"detail \xef\xbf\xbd\",\n"
                      "    \"stdout\": \"\xef\xbf\xbd v1\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(s.evidence("c.txt"), "");
}

TEST(Provenance, ClosureTexts) {
  // Without a first element no nix-store is written at all. The format %65535s pads an empty
  // string to 65535 spaces, so byte 0303 is number 65536 and its second half falls beyond 64 KiB;
  // the character must survive that boundary, and when an x follows instead, only the 0303 is
  // replaced.
  const std::tuple<std::optional<std::string>, std::string, std::string> cases[] = {
      {std::nullopt, "agent", "nix-store -qR unavailable: No such file or directory\n"},
      {"kill -9 $$\n", "agent", "nix-store -qR failed: status=None\nstderr=\n"},
      {"printf 'e1\\n\\377 ' >&2; exit 2\n", "agent",
       "nix-store -qR failed: status=Some(2)\nstderr=e1\n\xef\xbf\xbd \n"},
      // After a clean exit, the output as text: checked and decoded across read blocks.
      {"printf 'a\\377b\\n'\n", "agent",
       "a\xef\xbf\xbd"
       "b\n"},
      {"printf '%65535s\\303\\251\\n' ''\n", "agent", std::string(65535, ' ') + "\xc3\xa9\n"},
      {"printf '%65535s\\303x' ''\n", "agent", std::string(65535, ' ') + "\xef\xbf\xbdx"},
      // A program text that looks like an option reaches nix-store as a path.
      {"printf '%s|' \"$@\"\n", "-agent", "-qR|./-agent|"},
      {"printf '%s|' \"$@\"\n", "--help", "-qR|./--help|"},
  };
  for (const auto& [nix_store, program, want] : cases) {
    Session s;
    if (nix_store) s.program("nix-store", *nix_store);
    auto p = zvaudit::sidecar::executable_provenance(s.dir, "p.json", "c.txt", program);
    ASSERT_TRUE(p) << program;
    EXPECT_EQ(s.evidence("c.txt"), want);
    expect_describes(s, p->closure, "c.txt");
  }
}

TEST(Provenance, EvidenceWriteErrorStopsBeforeTheClosure) {
  Session s;
  // $0 is the path the script runs under, so any call would leave nix-store.log beside it in bin.
  s.program("nix-store", "echo called >> \"$0.log\"\n");
  fs::remove(s.dir / "sidecars");
  auto p = zvaudit::sidecar::executable_provenance(s.dir, "p.json", "c.txt", "agent");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "io error: No such file or directory");
  // The record is written first, and its failure ends the call before nix-store is started.
  EXPECT_FALSE(fs::exists(s.bin / "nix-store.log"));
}

// The real Nix tools: a program added to the local store, reached through a link, has the
// closure that nix-store itself reports for the store path.
TEST(Provenance, RealNixStoreClosure) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding a path to the Nix store needs root";
  ScopedEnv env;
  // Session is not used here, as its PATH would hide the installed tools.
  env.set("PATH", "/usr/bin:/bin");
  if (!support::process::find_program("nix-store")) {
    GTEST_SKIP() << "nix-store is not installed (Debian package nix-bin)";
  }
  Tree tree;
  tree.dir("session/sidecars");
  // The same name and content every time: the same store path, added once.
  const fs::path agent = script(tree, "zvaudit-test-agent", "echo 'real-agent 1.0'\n");
  const std::vector<std::string> add = {"nix-store", "--add", agent.string()};
  auto added = support::process::run(add);
  if (!added || !added->status.success()) {
    GTEST_SKIP() << "nix-store --add failed: " << (added ? added->err : added.error().message());
  }
  // The tool prints the path with a line end, which would otherwise become part of the link
  // target.
  const std::string store_path(support::utf8::trim_white_space(added->out));
  ASSERT_TRUE(store_path.starts_with("/nix/store/")) << store_path;
  tree.link("agent", store_path);

  const std::vector<std::string> query = {"nix-store", "-qR", store_path};
  auto closure = support::process::run(query);
  ASSERT_TRUE(closure && closure->status.success());
  EXPECT_EQ(closure->out, store_path + "\n");  // a script with no references

  const fs::path session = tree.root / "session";
  auto p = zvaudit::sidecar::executable_provenance(
      session, "agent-tool-launch.json", "nix-closure-launch.txt", (tree.root / "agent").string());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(read_text(session / "sidecars" / "nix-closure-launch.txt"), closure->out);
  // The link leads straight to the store, so the real path and the hashed file are the store path.
  EXPECT_EQ(read_text(session / "sidecars" / "agent-tool-launch.json"),
            provenance_json((tree.root / "agent").string(), store_path,
                            "\"" + *zvaudit::sidecar::sha256_file(store_path) + "\"",
                            "    \"status\": 0,\n    \"stderr\": \"\",\n"
                            "    \"stdout\": \"real-agent 1.0\""));
}

}  // namespace
