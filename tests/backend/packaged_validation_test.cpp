// Validation of packaged bundles on disk: every failure of the runtime manifest, the WebUI
// attestation and the version marker, the accepted variants, symbolic links, the post-install
// check and the bundle tool's output.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "backend/launch_plan.hpp"
#include "launch_test_support.hpp"
#include "support/fd.hpp"
#include "support/semver.hpp"

namespace {

using namespace launch_test;
using launch_plan::validate_packaged_resource_candidate;

// Equal to FakeBundle::VERSION, so an untouched bundle passes every version comparison.
constexpr std::string_view RUNNING = "1.2.3";

// One row per error message. The fixture builds a fresh bundle, applies breakage, writes the
// manifest, runs after_write and then validates with running and the expected digest. The error
// must equal expected(bundle), which builds the bundle's paths into the text.
struct FailureCase {
  using Breakage = std::function<std::optional<std::string>(FakeBundle&)>;
  using Expected = std::function<std::string(const FakeBundle&)>;

  // Rows run by default as the bundle's own version with an empty digest. The fixture replaces
  // that empty digest with the written manifest's digest, so the identity step passes and a later
  // step fails.
  FailureCase(std::string name, Breakage breakage, Expected expected,
              std::string running = std::string(RUNNING), std::string expected_digest = {},
              std::function<void(FakeBundle&)> after_write = {})
      : name(std::move(name)),
        breakage(std::move(breakage)),
        expected(std::move(expected)),
        running(std::move(running)),
        expected_digest(std::move(expected_digest)),
        after_write(std::move(after_write)) {}

  // Also used as the gtest parameter name, so it must hold only letters, digits or underscores.
  std::string name;
  // Breaks the bundle; may return the manifest text to write instead of the JSON value.
  Breakage breakage;
  Expected expected;
  // The running executable's Desktop version handed to the validation.
  std::string running;
  // The executable's digest; empty means the digest of the manifest written.
  std::string expected_digest;
  // Runs after the manifest is written.
  std::function<void(FakeBundle&)> after_write;
};

// A path as a string, for building expected messages.
std::string text(const fs::path& path) { return path.string(); }

// A well-formed digest that is not the written manifest's, for rows that must fail at or before
// the identity step.
const std::string OTHER_DIGEST(64, 'a');

std::vector<FailureCase> failure_cases() {
  return {
      {"ManifestUnreadable", [](FakeBundle&) { return std::nullopt; },
       [](const FakeBundle& b) {
         // The manifest is removed after writing, so reading it fails with the system's error text
         // and no identity comparison is reported.
         return "cannot read backend manifest " + text(b.manifest_path()) +
                ": No such file or directory";
       },
       std::string(RUNNING), OTHER_DIGEST, [](FakeBundle& b) { fs::remove(b.manifest_path()); }},
      {"ExpectedDigestMalformed", [](FakeBundle&) { return std::nullopt; },
       [](const FakeBundle&) {
         // The executable's own digest is checked for form, although the manifest on disk is
         // intact.
         return std::string("executable packaged runtime manifest identity must be a SHA-256 digest");
       },
       std::string(RUNNING), "not-a-digest"},
      {"ManifestIdentityMismatch", [](FakeBundle&) { return std::nullopt; },
       [](const FakeBundle& b) {
         // The manifest is valid, but its bytes are not the ones the executable expects, and both
         // digests are named.
         return "Packaged runtime manifest identity mismatch: executable expects " + OTHER_DIGEST +
                ", candidate has " + sha256_of(read_file(b.manifest_path()));
       },
       std::string(RUNNING), OTHER_DIGEST},
      {"ManifestSyntax", [](FakeBundle&) { return std::string("{\"coreVersion\": \"1.2.3\""); },
       [](const FakeBundle& b) {
         // Parse errors come after the identity step, since the digest defaults to the written
         // text. This text stops after the value, and the end of input is reported at column 23,
         // the text's length.
         return "cannot parse backend manifest " + text(b.manifest_path()) +
                ": EOF while parsing an object at line 1 column 23";
       }},
      {"ManifestDuplicateKey",
       [](FakeBundle&) { return std::string("{\"python\": \"a\", \"python\": \"b\"}"); },
       [](const FakeBundle& b) {
         // A repeated known key is refused. Column 24 is the end of the second python key.
         return "cannot parse backend manifest " + text(b.manifest_path()) +
                ": duplicate field `python` at line 1 column 24";
       }},
      {"ManifestRepeatedListedKeyInAnEntry",
       [](FakeBundle&) {
         return std::string(
             "{\"webui\": {\"entryAssets\": [{\"path\": \"a.js\", \"sha256\": \"x\", \"sha256\": \"y\"}]}}");
       },
       [](const FakeBundle& b) {
         // A repeated key inside an entry asset is refused too. Repeated unknown keys are not
         // refused, as RepeatedUnknownKeysAreIgnoredAtEveryLevel shows.
         return "cannot parse backend manifest " + text(b.manifest_path()) +
                ": duplicate field `sha256` at line 1 column 67";
       }},
      {"ManifestWrongType",
       [](FakeBundle&) { return std::string("{\"desktopVersion\": \"1.2.3\", \"webui\": 5}"); },
       [](const FakeBundle& b) {
         // A value of the wrong type is reported at the value itself: the 5 stands at column 38.
         return "cannot parse backend manifest " + text(b.manifest_path()) +
                ": invalid type: integer `5`, expected struct RuntimeWebuiAttestation at line 1 "
                "column 38";
       }},
      {"ManifestMissingAttestationField",
       [](FakeBundle& b) {
         b.manifest["webui"].erase("indexSha256");
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "cannot parse backend manifest " + text(b.manifest_path()) +
                ": missing field `indexSha256` at line 18 column 3";
       }},
      {"RunningVersionBlank", [](FakeBundle&) { return std::nullopt; },
       [](const FakeBundle&) { return std::string("running Desktop version is empty"); }, " \t"},
      {"DesktopVersionAbsent",
       [](FakeBundle& b) {
         // An absent desktopVersion and a null one give the same message.
         b.manifest.erase("desktopVersion");
         return std::nullopt;
       },
       [](const FakeBundle&) { return std::string("runtime-manifest.json is missing desktopVersion"); }},
      {"DesktopVersionNull",
       [](FakeBundle& b) {
         b.manifest["desktopVersion"] = nullptr;
         return std::nullopt;
       },
       [](const FakeBundle&) { return std::string("runtime-manifest.json is missing desktopVersion"); }},
      {"CoreVersionBlank",
       [](FakeBundle& b) {
         // Trimming the blanks and one leading v leaves nothing, so the Core version counts as
         // empty.
         b.manifest["coreVersion"] = " v ";
         return std::nullopt;
       },
       [](const FakeBundle&) { return std::string("runtime-manifest.json coreVersion is empty"); }},
      {"DesktopVersionMismatch",
       [](FakeBundle& b) {
         // Only one leading v is removed: vv1.2.3 becomes v1.2.3, which differs from the running
         // 1.2.3.
         b.manifest["desktopVersion"] = "vv1.2.3";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string(
             "Desktop version mismatch: manifest has v1.2.3, running executable is 1.2.3");
       }},
      {"RunningVersionNotSemantic",
       [](FakeBundle& b) {
         // The manifest and running versions are both 1.2 and agree as text. The failure therefore
         // comes from parsing the running version as a semantic version, and the message appends
         // the parser's own error.
         b.manifest["desktopVersion"] = "1.2";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return "running Desktop version 1.2 is not valid semantic version: " +
                support::semver::Version::parse("1.2").error();
       },
       "1.2"},
      {"StableCoreVersionDiffers",
       [](FakeBundle& b) {
         // A stable Desktop version requires an equal Core version.
         // PreReleaseDesktopAcceptsAnyCore shows that a pre-release Desktop does not.
         b.manifest["coreVersion"] = "1.2.4";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string("Stable Desktop/Core version mismatch: Desktop is 1.2.3, Core is 1.2.4");
       }},
      {"EntrypointNotCanonical",
       [](FakeBundle& b) {
         // sub/../launch_backend.py names an existing file but is not canonical, so it is refused.
         // The ./ prefix below is refused as well.
         b.manifest["entrypoint"] = "sub/../launch_backend.py";
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "runtime-manifest.json entrypoint must be a canonical relative path inside " +
                text(b.backend_dir());
       }},
      {"EntrypointDotSlash",
       [](FakeBundle& b) {
         b.manifest["entrypoint"] = "./launch_backend.py";
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "runtime-manifest.json entrypoint must be a canonical relative path inside " +
                text(b.backend_dir());
       }},
      {"PythonAbsolute",
       [](FakeBundle& b) {
         // An absolute path is refused as non-canonical, whatever it points to.
         b.manifest["python"] = "/usr/bin/python3";
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "runtime-manifest.json python must be a canonical relative path inside " +
                text(b.backend_dir());
       }},
      {"PythonMissing",
       [](FakeBundle& b) {
         fs::remove(b.backend_dir() / "python" / "bin" / "python3");
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         // The path in the message is the manifest's python joined to the backend folder.
         return "backend Python executable is missing: " +
                text(b.backend_dir() / "python/bin/python3");
       }},
      {"EntrypointIsDirectory",
       [](FakeBundle& b) {
         // A folder where the entry script should be is reported as missing, so only a file
         // counts.
         fs::remove(b.backend_dir() / "launch_backend.py");
         fs::create_directory(b.backend_dir() / "launch_backend.py");
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "backend entrypoint is missing: " + text(b.backend_dir() / "launch_backend.py");
       }},
      {"PythonLinkLeavesBundle",
       [](FakeBundle& b) {
         const auto python = b.backend_dir() / "python" / "bin" / "python3";
         fs::remove(python);
         // The link's own path is canonical and inside the bundle, but it resolves to /bin/sh,
         // outside the backend folder. It is refused as an escape rather than followed.
         fs::create_symlink("/bin/sh", python);
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "runtime-manifest.json python escapes packaged resource directory " +
                text(b.backend_dir());
       }},
      {"AttestationAbsent",
       [](FakeBundle& b) {
         b.manifest.erase("webui");
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string("runtime-manifest.json is missing the WebUI bundle attestation");
       }},
      {"AttestationVersionBlank",
       [](FakeBundle& b) {
         b.manifest["webui"]["version"] = "  ";
         return std::nullopt;
       },
       [](const FakeBundle&) { return std::string("WebUI bundle attestation version is empty"); }},
      {"AttestationVersionMismatch",
       [](FakeBundle& b) {
         // The attestation version must equal the Core version, here 1.2.5 against 1.2.3.
         b.manifest["webui"]["version"] = "1.2.5";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string(
             "Core/WebUI attestation version mismatch: Core is 1.2.3, attestation is 1.2.5");
       }},
      {"IndexMissing",
       [](FakeBundle& b) {
         fs::remove(b.webui_dir() / "index.html");
         return std::nullopt;
       },
       [](const FakeBundle& b) { return "WebUI index is missing: " + text(b.webui_dir() / "index.html"); }},
      {"IndexDigestMalformed",
       [](FakeBundle& b) {
         // abc is far too short to be a SHA-256 digest, so the form check refuses it.
         b.manifest["webui"]["indexSha256"] = "abc";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string("runtime-manifest.json webui.indexSha256 must be a SHA-256 digest");
       }},
      {"IndexDigestMismatch",
       [](FakeBundle& b) {
         // The manifest keeps the original index's digest, so rewriting the file gives a mismatch
         // that names both the expected and the actual digest.
         write_file(b.webui_dir() / "index.html", "<!doctype html><title>Other</title>\n");
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "WebUI index digest mismatch: expected " +
                sha256_of("<!doctype html><title>Velmora</title>\n") + ", got " +
                b.file_digest("index.html");
       }},
      {"DuplicateEntry",
       [](FakeBundle& b) {
         // assets//app.js has the same components as the assets/app.js already listed. The message
         // shows the later spelling as written.
         b.manifest["webui"]["entryAssets"].push_back(
             {{"path", "assets//app.js"}, {"sha256", b.file_digest("assets/app.js")}});
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string("runtime-manifest.json contains duplicate WebUI entry asset: assets//app.js");
       }},
      {"EntrySourceMap",
       [](FakeBundle& b) {
         // A source map is refused even though the file exists. The next rows refuse .js with no
         // name before it and a name with no extension. The accepted rows list only .js and .css
         // entries.
         write_file(b.webui_dir() / "assets" / "app.js.map", "{}");
         b.manifest["webui"]["entryAssets"][0]["path"] = "assets/app.js.map";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string(
             "runtime-manifest.json contains unsupported WebUI entry asset: assets/app.js.map");
       }},
      {"EntryNamedDotJs",
       [](FakeBundle& b) {
         b.manifest["webui"]["entryAssets"][0]["path"] = "assets/.js";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string("runtime-manifest.json contains unsupported WebUI entry asset: assets/.js");
       }},
      {"EntryWithoutDot",
       [](FakeBundle& b) {
         b.manifest["webui"]["entryAssets"][0]["path"] = "assets/version";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string(
             "runtime-manifest.json contains unsupported WebUI entry asset: assets/version");
       }},
      {"EntryEscapes",
       [](FakeBundle& b) {
         // A path that leaves the WebUI folder through .. is refused by the canonical-path rule,
         // not by the link escape check.
         b.manifest["webui"]["entryAssets"][0]["path"] = "../backend/x.js";
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "runtime-manifest.json webui.entryAssets[].path must be a canonical relative path "
                "inside " +
                text(b.webui_dir());
       }},
      {"EntryMissing",
       [](FakeBundle& b) {
         fs::remove(b.webui_dir() / "assets" / "app.css");
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "WebUI entry asset is missing: " + text(b.webui_dir() / "assets/app.css");
       }},
      {"EntryLinkLeavesBundle",
       [](FakeBundle& b) {
         // The outside file has exactly the content the manifest attests, so only the link's
         // target decides the refusal.
         const auto outside = b.webui_dir().parent_path() / "outside.js";
         write_file(outside, "console.log('dashboard');\n");
         fs::remove(b.webui_dir() / "assets" / "app.js");
         fs::create_symlink(outside, b.webui_dir() / "assets" / "app.js");
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "runtime-manifest.json webui.entryAssets[].path escapes packaged resource "
                "directory " +
                text(b.webui_dir());
       }},
      {"EntryDigestMalformed",
       [](FakeBundle& b) {
         // The digest has the right length, but its last character is not hexadecimal.
         b.manifest["webui"]["entryAssets"][1]["sha256"] = std::string(63, 'a') + "g";
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string(
             "runtime-manifest.json webui.entryAssets[].sha256 must be a SHA-256 digest");
       }},
      {"EntryDigestMismatch",
       [](FakeBundle& b) {
         // The manifest keeps the old content's digest, and the message names the asset path as
         // listed.
         write_file(b.webui_dir() / "assets" / "app.js", "console.log('changed');\n");
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "WebUI entry asset digest mismatch for assets/app.js: expected " +
                sha256_of("console.log('dashboard');\n") + ", got " + b.file_digest("assets/app.js");
       }},
      {"NoEntries",
       [](FakeBundle& b) {
         // An empty list and a list holding only the style sheet (after app.js is erased below)
         // give the same refusal. At least one JavaScript entry is required.
         b.manifest["webui"]["entryAssets"] = Json::array();
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string("WebUI bundle attestation has no JavaScript entry asset");
       }},
      {"StyleSheetsOnly",
       [](FakeBundle& b) {
         b.manifest["webui"]["entryAssets"].erase(0);
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string("WebUI bundle attestation has no JavaScript entry asset");
       }},
      {"MarkerMissing",
       [](FakeBundle& b) {
         // The version marker is read as a file, and its absence is reported with the system's
         // error text.
         fs::remove(b.webui_dir() / "assets" / "version");
         return std::nullopt;
       },
       [](const FakeBundle& b) {
         return "cannot read WebUI version marker " + text(b.webui_dir() / "assets" / "version") +
                ": No such file or directory";
       }},
      {"MarkerBlank",
       [](FakeBundle& b) {
         // A marker holding only blanks and a line break trims to empty.
         write_file(b.webui_dir() / "assets" / "version", " \n");
         return std::nullopt;
       },
       [](const FakeBundle&) { return std::string("WebUI version marker is empty"); }},
      {"MarkerVersionMismatch",
       [](FakeBundle& b) {
         // The marker must equal the Core version, here 1.2.9 against 1.2.3.
         write_file(b.webui_dir() / "assets" / "version", "1.2.9");
         return std::nullopt;
       },
       [](const FakeBundle&) {
         return std::string("Core/WebUI version mismatch: Core is 1.2.3, WebUI is 1.2.9");
       }},
  };
}

class PackagedValidationFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PackagedValidationFailure, ReportsItsMessage) {
  const auto& row = GetParam();
  // Each row gets a fresh folder and bundle, so no breakage carries over to another row.
  TempDir dir;
  FakeBundle bundle(dir.path());
  // breakage returns text only for rows that need a manifest the JSON value cannot express, such
  // as broken syntax or repeated keys. Otherwise the edited value is dumped.
  auto raw = row.breakage(bundle);
  const std::string written = bundle.write_manifest(raw);
  if (row.after_write) {
    row.after_write(bundle);
  }
  const std::string digest = row.expected_digest.empty() ? written : row.expected_digest;

  auto result = validate_packaged_resource_candidate(bundle.candidate(), row.running, digest);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), row.expected(bundle));
}

// Row names become the parameter names in the test list.
INSTANTIATE_TEST_SUITE_P(EveryMessage, PackagedValidationFailure, testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

struct AcceptedCase {
  AcceptedCase(std::string name, std::function<void(FakeBundle&)> variant,
               std::string running = std::string(RUNNING))
      : name(std::move(name)), variant(std::move(variant)), running(std::move(running)) {}

  std::string name;
  std::function<void(FakeBundle&)> variant;
  std::string running;
};

// Each variant changes the bundle before the manifest is written, so the identity step always
// passes and the row checks only that the change is accepted. The first row shows that blanks and
// a capital V around the Desktop version are dropped.
std::vector<AcceptedCase> accepted_cases() {
  return {
      {"DesktopVersionWithLetterAndBlanks",
       [](FakeBundle& b) { b.manifest["desktopVersion"] = "  V1.2.3 "; }},
      {"PreReleaseDesktopAcceptsAnyCore",
       [](FakeBundle& b) {
         // A pre-release Desktop version, run as itself, is accepted with a Core of another
         // version. The stable rule in StableCoreVersionDiffers does not apply.
         b.manifest["desktopVersion"] = "1.3.0-beta.1";
         b.manifest["coreVersion"] = "1.2.3";
       },
       "1.3.0-beta.1"},
      {"PythonNullMeansDefault", [](FakeBundle& b) { b.manifest["python"] = nullptr; }},
      {"EntrypointAbsentMeansDefault", [](FakeBundle& b) { b.manifest.erase("entrypoint"); }},
      {"DoubledSlashInside",
       [](FakeBundle& b) {
         // Inside a path, a doubled slash and a . component are accepted. A leading ./ or a ..
         // component is refused in the failure rows.
         write_file(b.backend_dir() / "sub" / "main.py", "pass\n");
         b.manifest["entrypoint"] = "sub//./main.py";
       }},
      {"UnknownKeysIgnored",
       [](FakeBundle& b) {
         // Unknown keys at the top level, in webui and in an entry asset are all ignored.
         b.manifest["extra"] = Json{{"nested", 1}};
         b.manifest["webui"]["builtBy"] = "ci";
         b.manifest["webui"]["entryAssets"][0]["size"] = 12;
       }},
      {"DigestsInCapitalsWithBlanks",
       [](FakeBundle& b) {
         // The index digest, in capitals with a blank before and a line break after, still
         // matches. The comparison therefore ignores case and surrounding whitespace.
         std::string upper = b.file_digest("index.html");
         for (auto& c : upper) {
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
         b.manifest["webui"]["indexSha256"] = " " + upper + "\n";
       }},
      {"MarkerWithLineBreak",
       [](FakeBundle& b) { write_file(b.webui_dir() / "assets" / "version", "1.2.3\n"); }},
  };
}

class PackagedValidationAccepts : public testing::TestWithParam<AcceptedCase> {};

TEST_P(PackagedValidationAccepts, Variant) {
  const auto& row = GetParam();
  TempDir dir;
  FakeBundle bundle(dir.path());
  row.variant(bundle);
  // The written manifest's digest is passed as the executable's, and the result must report the
  // same digest back.
  const std::string digest = bundle.write_manifest();
  auto result = validate_packaged_resource_candidate(bundle.candidate(), row.running, digest);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->manifest_sha256, digest);
}

INSTANTIATE_TEST_SUITE_P(Variants, PackagedValidationAccepts, testing::ValuesIn(accepted_cases()),
                         [](const auto& info) { return info.param.name; });

// The result points at the files actually run: a Python link inside the bundle resolves to
// python3.11. An entry path with blanks, back slashes and a capital .JS is trimmed and given
// forward slashes but keeps its case. Entries keep their manifest order.
TEST(PackagedValidation, ResultCarriesCanonicalFilesAndNormalisedEntries) {
  TempDir dir;
  FakeBundle bundle(dir.path());
  // A Python executable that is a link within the bundle runs the link's target.
  const auto real_python = bundle.backend_dir() / "python" / "bin" / "python3.11";
  fs::rename(bundle.backend_dir() / "python" / "bin" / "python3", real_python);
  // The link target is relative and resolved from the link's own folder, so the link stays inside
  // the bundle.
  fs::create_symlink("python3.11", bundle.backend_dir() / "python" / "bin" / "python3");
  // Back slashes and a capital extension: still the script entry.
  write_file(bundle.webui_dir() / "assets" / "chunks" / "Main.JS", "export {};\n");
  bundle.manifest["webui"]["entryAssets"] = Json::array(
      {{{"path", " assets\\chunks\\Main.JS "}, {"sha256", bundle.file_digest("assets/chunks/Main.JS")}},
       {{"path", "assets/app.css"}, {"sha256", bundle.file_digest("assets/app.css")}}});
  // The marker and the running version both carry a leading v here, while the result's
  // core_version is 1.2.3 without it.
  write_file(bundle.webui_dir() / "assets" / "version", "v1.2.3\n");
  const std::string digest = bundle.write_manifest();

  auto result = validate_packaged_resource_candidate(bundle.candidate("_up_/resources"), "v1.2.3", digest);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->python_path, real_python);
  EXPECT_EQ(result->entrypoint_path, bundle.backend_dir() / "launch_backend.py");
  EXPECT_EQ(result->webui_dir, bundle.webui_dir());
  EXPECT_EQ(result->core_version, "1.2.3");
  EXPECT_EQ(result->webui_index_sha256, bundle.file_digest("index.html"));
  EXPECT_EQ(result->label, "_up_/resources");
  const std::vector<launch_plan::RuntimeWebuiEntryDigest> expected{
      {"assets/chunks/Main.JS", bundle.file_digest("assets/chunks/Main.JS")},
      {"assets/app.css", bundle.file_digest("assets/app.css")}};
  EXPECT_EQ(result->webui_entry_digests, expected);
}

// The manifest is dumped without indentation so the anchors match exactly. Repeated unknown keys
// are then spliced in at three levels, and unlike a repeated known key they do not fail parsing.
TEST(PackagedValidation, RepeatedUnknownKeysAreIgnoredAtEveryLevel) {
  TempDir dir;
  FakeBundle bundle(dir.path());
  std::string text = bundle.manifest.dump();
  // Inserts members just after the first occurrence of anchor. The first { is the root object's
  // opening brace.
  const auto insert_after = [&text](std::string_view anchor, std::string_view members) {
    const auto at = text.find(anchor);
    ASSERT_NE(at, std::string::npos) << anchor;
    text.insert(at + anchor.size(), members);
  };
  insert_after("{", R"("extra": 1, "extra": {"a": 1, "a": 2}, )");
  insert_after(R"("webui":{)", R"("builtBy": "a", "builtBy": "b", )");
  insert_after(R"("entryAssets":[{)", R"("size": 1, "size": 2, )");
  const std::string digest = bundle.write_manifest(text);
  auto result = validate_packaged_resource_candidate(bundle.candidate(), RUNNING, digest);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The entry assets are still the two listed ones, so the inserted size keys did not disturb the
  // first entry.
  EXPECT_EQ(result->webui_entry_digests.size(), bundle.manifest["webui"]["entryAssets"].size());
}

// Each case must return instead of blocking on a FIFO, and must fail with a read error. The digest
// is taken before the breakage, so the manifest cases fail at reading rather than at identity. The
// marker case passes identity and reaches the marker.
TEST(PackagedValidation, BundleFilesThatAreFifosOrHugeAreRefusedWithoutBlocking) {
  const std::string too_large =
      "file is larger than " + std::to_string(support::fd::SMALL_FILE_LIMIT) + " bytes";
  const struct {
    std::string name;
    // A breakage returns the FIFO it made, or an empty path when it made none.
    std::function<fs::path(FakeBundle&)> breakage;  // returns the FIFO to watch, if any
    std::function<std::string(const FakeBundle&)> expected;
  } cases[] = {
      {"fifo manifest",
       [](FakeBundle& b) {
         fs::remove(b.manifest_path());
         test_support::make_fifo(b.manifest_path());
         return b.manifest_path();
       },
       [](const FakeBundle& b) {
         return "cannot read backend manifest " + text(b.manifest_path()) + ": not a regular file";
       }},
      {"huge manifest",
       [](FakeBundle& b) {
         write_file(b.manifest_path(), std::string(support::fd::SMALL_FILE_LIMIT + 1, ' '));
         return fs::path();
       },
       [&too_large](const FakeBundle& b) {
         return "cannot read backend manifest " + text(b.manifest_path()) + ": " + too_large;
       }},
      {"fifo version marker",
       [](FakeBundle& b) {
         const auto marker = b.webui_dir() / "assets" / "version";
         fs::remove(marker);
         test_support::make_fifo(marker);
         return marker;
       },
       [](const FakeBundle& b) {
         return "cannot read WebUI version marker " + text(b.webui_dir() / "assets" / "version") +
                ": not a regular file";
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeBundle bundle(dir.path());
    const std::string digest = bundle.write_manifest();
    fs::path fifo = c.breakage(bundle);
    // A case with no FIFO in the bundle still gets an unused one, because returns_despite_fifo
    // takes a FIFO path.
    if (fifo.empty()) {
      fifo = dir.path() / "unused-fifo";
      test_support::make_fifo(fifo);
    }
    std::expected<launch_plan::ValidatedPackagedResources, std::string> result;
    EXPECT_TRUE(test_support::returns_despite_fifo(fifo, [&] {
      result = validate_packaged_resource_candidate(bundle.candidate(), RUNNING, digest);
    })) << c.name;
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected(bundle)) << c.name;
  }
}

TEST(PackagedValidation, ManifestChangedByOneByteFailsBeforeParsing) {
  TempDir dir;
  FakeBundle bundle(dir.path());
  const std::string digest = bundle.write_manifest();
  // One more blank at the end: still valid JSON, but not the manifest the executable knows.
  const std::string changed = read_file(bundle.manifest_path()) + " ";
  write_file(bundle.manifest_path(), changed);
  // The identity compares raw bytes before parsing, so the message names the digest of the changed
  // text.
  auto result = validate_packaged_resource_candidate(bundle.candidate(), RUNNING, digest);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Packaged runtime manifest identity mismatch: executable expects " +
                                digest + ", candidate has " + sha256_of(changed));
}

// The first four spellings differ from assets/app.js only in blanks, back slashes, . components
// and doubled or trailing slashes, so each is a duplicate and is named as written. A leading ./ or
// / is not stripped, so those fail the canonical-path rule. Case counts, so App.js is a separate
// file, and it is missing.
TEST(PackagedValidation, EntryAssetsAreDuplicatesWhenTheirComponentsAreEqual) {
  // A third entry, after assets/app.js and assets/app.css, written in another way.
  const struct {
    std::string written;
    std::function<std::string(const FakeBundle&)> expected;
  } cases[] = {
      {"assets/app.js/", {}},
      {" assets\\app.js\t", {}},
      {"assets/./app.js", {}},
      {"assets///app.js//", {}},
      // Not the same components: judged by the later steps instead.
      {"./assets/app.js",
       [](const FakeBundle& b) {
         return "runtime-manifest.json webui.entryAssets[].path must be a canonical relative "
                "path inside " + text(b.webui_dir());
       }},
      {"/assets/app.js",
       [](const FakeBundle& b) {
         return "runtime-manifest.json webui.entryAssets[].path must be a canonical relative "
                "path inside " + text(b.webui_dir());
       }},
      {"assets/App.js",
       [](const FakeBundle& b) {
         return "WebUI entry asset is missing: " + text(b.webui_dir() / "assets/App.js");
       }},
      {"assetsapp.js",
       [](const FakeBundle& b) {
         return "WebUI entry asset is missing: " + text(b.webui_dir() / "assetsapp.js");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeBundle bundle(dir.path());
    bundle.manifest["webui"]["entryAssets"].push_back(
        {{"path", c.written}, {"sha256", bundle.file_digest("assets/app.js")}});
    const std::string digest = bundle.write_manifest();
    auto result = validate_packaged_resource_candidate(bundle.candidate(), RUNNING, digest);
    ASSERT_FALSE(result.has_value()) << c.written;
    const std::string expected =
        c.expected ? c.expected(bundle)
                   : "runtime-manifest.json contains duplicate WebUI entry asset: " + c.written;
    EXPECT_EQ(result.error(), expected) << c.written;
  }
}

// When the unusual spelling comes first it is kept, and the plain assets/app.js added after it is
// the one named as the repeat.
TEST(PackagedValidation, AnEntryWrittenAnotherWayFirstMakesTheUsualSpellingARepeat) {
  for (const std::string first : {"assets//app.js", " assets\\app.js", "assets/./app.js"}) {
    TempDir dir;
    FakeBundle bundle(dir.path());
    bundle.manifest["webui"]["entryAssets"][0]["path"] = first;
    bundle.manifest["webui"]["entryAssets"].push_back(
        {{"path", "assets/app.js"}, {"sha256", bundle.file_digest("assets/app.js")}});
    const std::string digest = bundle.write_manifest();
    auto result = validate_packaged_resource_candidate(bundle.candidate(), RUNNING, digest);
    ASSERT_FALSE(result.has_value()) << first;
    EXPECT_EQ(result.error(), "runtime-manifest.json contains duplicate WebUI entry asset: assets/app.js")
        << first;
  }
}

// The three names per i differ only in where the slash stands, for example c/7/a.js, c/7a.js and
// c7/a.js. That gives 900 distinct entries after the two originals, and all of them pass in
// manifest order.
TEST(PackagedValidation, ManyDistinctEntryAssetsPassAndALateRepeatIsFound) {
  TempDir dir;
  FakeBundle bundle(dir.path());
  // Names that differ only in where their slashes stand, or in one character.
  std::vector<launch_plan::RuntimeWebuiEntryDigest> expected{
      {"assets/app.js", bundle.file_digest("assets/app.js")},
      {"assets/app.css", bundle.file_digest("assets/app.css")}};
  for (int i = 0; i < 300; ++i) {
    for (const std::string& name : {"c/" + std::to_string(i) + "/a.js", "c/" + std::to_string(i) + "a.js",
                                   "c" + std::to_string(i) + "/a.js"}) {
      // Each file's content is its own name, so every digest differs.
      write_file(bundle.webui_dir() / name, name);
      bundle.manifest["webui"]["entryAssets"].push_back(
          {{"path", name}, {"sha256", bundle.file_digest(name)}});
      expected.push_back({name, bundle.file_digest(name)});
    }
  }
  const std::string digest = bundle.write_manifest();
  auto result = validate_packaged_resource_candidate(bundle.candidate(), RUNNING, digest);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->webui_entry_digests, expected);

  // c//150/a.js has the same components as c/150/a.js, listed hundreds of entries earlier. It is
  // found as the 903rd entry.
  bundle.manifest["webui"]["entryAssets"].push_back(
      {{"path", "c//150/a.js"}, {"sha256", bundle.file_digest("c/150/a.js")}});
  const std::string repeated = bundle.write_manifest();
  auto refused = validate_packaged_resource_candidate(bundle.candidate(), RUNNING, repeated);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "runtime-manifest.json contains duplicate WebUI entry asset: c//150/a.js");
}

// Links that stay within the bundle are followed: the folder link linked leads to real, and the
// file link assets/chunk-link.js leads to ../real/chunk.js. Both are hashed at chunk.js. The
// backend folder is also named through a link outside the bundle folder, and the result's Python
// and entry script are canonical paths.
TEST(PackagedValidation, FilesReachedThroughLinksWithinTheBundleAreHashedAtTheirTarget) {
  TempDir dir;
  FakeBundle bundle(dir.path());
  // A folder link and a file link that stay inside the bundle.
  write_file(bundle.webui_dir() / "real" / "chunk.js", "export const a = 1;\n");
  fs::create_directory_symlink("real", bundle.webui_dir() / "linked");
  fs::create_symlink("../real/chunk.js", bundle.webui_dir() / "assets" / "chunk-link.js");
  bundle.manifest["webui"]["entryAssets"].push_back(
      {{"path", "linked/chunk.js"}, {"sha256", bundle.file_digest("real/chunk.js")}});
  bundle.manifest["webui"]["entryAssets"].push_back(
      {{"path", "assets/chunk-link.js"}, {"sha256", bundle.file_digest("real/chunk.js")}});
  // The backend folder named through a link: the plan runs the canonical files.
  const auto backend_link = dir.path() / "backend-link";
  fs::create_directory_symlink(bundle.backend_dir(), backend_link);
  const std::string digest = bundle.write_manifest();
  auto candidate = bundle.candidate();
  candidate.backend_dir = backend_link;

  auto result = validate_packaged_resource_candidate(candidate, RUNNING, digest);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->python_path, fs::canonical(bundle.backend_dir() / "python" / "bin" / "python3"));
  EXPECT_EQ(result->entrypoint_path, fs::canonical(bundle.backend_dir() / "launch_backend.py"));
  ASSERT_EQ(result->webui_entry_digests.size(), 4u);
  // The result keeps the path as written, while the digest is the target's.
  EXPECT_EQ(result->webui_entry_digests[2].path, "linked/chunk.js");
  EXPECT_EQ(result->webui_entry_digests[3].sha256, bundle.file_digest("real/chunk.js"));

  // A folder link that leads out of the bundle is refused like a file link.
  write_file(dir.path() / "elsewhere" / "chunk.js", "export const a = 1;\n");
  fs::remove(bundle.webui_dir() / "linked");
  // The manifest is unchanged, so the same digest passes identity. Only the redirected folder link
  // now leaves the WebUI folder, and it is refused.
  fs::create_directory_symlink(dir.path() / "elsewhere", bundle.webui_dir() / "linked");
  auto escaped = validate_packaged_resource_candidate(candidate, RUNNING, digest);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error(), "runtime-manifest.json webui.entryAssets[].path escapes packaged "
                             "resource directory " + text(bundle.webui_dir()));
}

TEST(PackagedValidation, FileDigestFailures) {
  TempDir dir;
  // A missing file fails at opening with the system's error text, and the path is named in each of
  // these messages.
  auto missing = launch_plan::sha256_file(dir.path() / "absent.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot open " + (dir.path() / "absent.js").string() +
                                 " for hashing: No such file or directory");
  // Only a regular file is hashed: a folder, or a FIFO that would never end, is refused.
  auto folder = launch_plan::sha256_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(),
            "cannot open " + dir.path().string() + " for hashing: not a regular file");
  test_support::make_fifo(dir.path() / "fifo.js");
  std::expected<std::string, std::string> fifo;
  EXPECT_TRUE(test_support::returns_despite_fifo(
      dir.path() / "fifo.js", [&] { fifo = launch_plan::sha256_file(dir.path() / "fifo.js"); }));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), "cannot open " + (dir.path() / "fifo.js").string() +
                              " for hashing: not a regular file");

  // Larger than one block, to cover the streaming.
  const std::string big(200'000, 'x');
  // 200 000 bytes: the digest must equal that of the whole string, not that of the first block
  // read.
  write_file(dir.path() / "big.js", big);
  EXPECT_EQ(launch_plan::sha256_file(dir.path() / "big.js"), sha256_of(big));
}

// --- Post-install check ---------------------------------------------------------------------

TEST(PostInstallCheck, AcceptsAnInstalledBundleWithItsOwnManifestDigest) {
  TempDir resources;
  FakeBundle bundle(resources.path());
  // The Desktop version checked is the second argument, 2.0.0-beta.1, not the 1.0.0 given to
  // app_resources. As a pre-release it accepts the bundle's Core 1.2.3.
  bundle.manifest["desktopVersion"] = "2.0.0-beta.1";
  bundle.write_manifest();
  // The running executable's built-in digest plays no part.
  auto result = launch_plan::validate_packaged_resources_after_install(
      app_resources(resources.path(), "1.0.0"), "2.0.0-beta.1");
  EXPECT_TRUE(result.has_value()) << result.error();
}

TEST(PostInstallCheck, WrapsTheValidationMessage) {
  TempDir resources;
  FakeBundle bundle(resources.path());
  bundle.write_manifest();
  // The passed version 1.2.4 is checked against the manifest's 1.2.3. The reason is prefixed with
  // the installed wording and the direct label.
  auto result = launch_plan::validate_packaged_resources_after_install(
      app_resources(resources.path(), "1.2.3"), "1.2.4");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "installed packaged resources are unavailable for Desktop 1.2.4: direct: Desktop "
            "version mismatch: manifest has 1.2.3, running executable is 1.2.4");
}

TEST(PostInstallCheck, ReportsAManifestThatCannotBeHashed) {
  TempDir resources;
  // No bundle was written, so hashing the manifest fails, and the message nests the sha256_file
  // error.
  auto result = launch_plan::validate_packaged_resources_after_install(
      app_resources(resources.path(), "1.2.3"), "1.2.3");
  ASSERT_FALSE(result.has_value());
  const auto manifest = (resources.path() / "backend" / "runtime-manifest.json").string();
  EXPECT_EQ(result.error(),
            "installed packaged resources are unavailable for Desktop 1.2.3: direct: cannot hash "
            "installed backend manifest " + manifest + ": cannot open " + manifest +
                " for hashing: No such file or directory");
}

TEST(PostInstallCheck, ReportsAResolverFailure) {
  launch_plan::AppResources app{
      .resolve_resource = [](const fs::path&) -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("no resource directory"));
      },
      .desktop_version = "1.2.3"};
  // The resolver's failure is wrapped with the direct label as well.
  auto result = launch_plan::validate_packaged_resources_after_install(app, "1.2.3");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "installed packaged resources are unavailable for Desktop 1.2.3: direct: failed to "
            "resolve direct resource backend: no resource directory");
}

// --- The bundle tool ----------------------------------------------------------------------------

TEST(BundleTool, WritesABundleThatValidatesAndRuns) {
  TempDir dir;
  write_file(dir.path() / "backend" / "launch_backend.py",
             "import sys, json\nprint(json.dumps(sys.argv[1:]))\n");
  const auto out = dir.path() / "resources";
  // The tool writes the bundle under out and prints the manifest digest on its first line, which
  // the shell redirection captures.
  const std::string command =
      "python3 " + (source_root() / "tools" / "make_bundle.py").string() + " --backend " +
      (dir.path() / "backend").string() + " --webui " +
      test_support::demo_webui_dir().string() + " --out " + out.string() +
      " --desktop-version 3.4.5 --core-version 3.4.5 > " + (dir.path() / "digest.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string printed = read_file(dir.path() / "digest.txt");
  const std::string digest = printed.substr(0, printed.find('\n'));
  EXPECT_EQ(digest, sha256_of(read_file(out / "backend" / "runtime-manifest.json")));

  const launch_plan::PackagedResourceCandidate candidate{out / "backend", out / "webui", "direct"};
  auto validated = validate_packaged_resource_candidate(candidate, "3.4.5", digest);
  ASSERT_TRUE(validated.has_value()) << validated.error();
  // The copied interpreter is a regular file, not a link, and the validated Python path is its
  // canonical location.
  EXPECT_FALSE(fs::is_symlink(out / "backend" / "python" / "bin" / "python3"));
  EXPECT_EQ(validated->python_path, fs::canonical(out / "backend" / "python" / "bin" / "python3"));

  // The copied interpreter runs the entry script with the child's hygiene (no PYTHONHOME).
  const std::string run = "env -u PYTHONHOME -u PYTHONPATH PYTHONNOUSERSITE=1 " +
                          validated->python_path.string() + " " +
                          validated->entrypoint_path.string() + " --webui-dir x > " +
                          (dir.path() / "run.txt").string();
  ASSERT_EQ(std::system(run.c_str()), 0);
  // The entry script prints its arguments as a JSON list, so the output shows that the interpreter
  // ran the script with --webui-dir x.
  EXPECT_EQ(read_file(dir.path() / "run.txt"), "[\"--webui-dir\", \"x\"]\n");
}

// The built resources are validated against the digest compiled into the executable. The running
// version is read from the manifest itself, so only the bundle's bytes and contents are checked.
TEST(BundleTool, TheBuildsDemoBundleMatchesTheCompiledDigest) {
  const auto root = build_root();
  ASSERT_TRUE(root.has_value()) << "VELMORA_BUILD_ROOT is not set";
  const auto resources = *root / "resources";
  ASSERT_TRUE(fs::exists(resources / "backend" / "runtime-manifest.json"));
  const auto manifest = Json::parse(read_file(resources / "backend" / "runtime-manifest.json"));
  auto validated = validate_packaged_resource_candidate(
      {resources / "backend", resources / "webui", "direct"},
      manifest.at("desktopVersion").get<std::string>(), launch_plan::EXPECTED_RUNTIME_MANIFEST_DIGEST);
  EXPECT_TRUE(validated.has_value()) << validated.error();
}

}  // namespace
