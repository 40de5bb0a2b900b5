/*
 * Checks how a file on disk becomes a preview answer: the name gives an extension, a route and
 * perhaps a code language, then file type, size and content decide between a payload, an
 * "unsupported" payload and an error. The fixture writes files into a temporary folder and calls
 * the builders on real paths. Inline answers carry the content in the JSON, while an HTML page
 * registers its folder in a capability registry and answers a URL holding the token. The last
 * tests resolve path text from the front end. Messages are compared in full, so rewording one
 * breaks a test.
 */
#include "documents/file_preview_payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "common/base64.h"
#include "documents/local_preview_path.h"
#include "documents/preview_capabilities.h"
#include "support/test_home.h"
#include "support/unprivileged_files.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNoPreview(kNoInlinePreviewReason);
// Spelled out here, whereas kNoPreview is taken from a constant of the included headers. Rewording
// this message in the builder therefore fails the tests; rewording the other one there does not.
const std::string kCodeTooLarge = "Code files larger than 2 MB cannot be syntax-highlighted in the browser";

// gtest constructs a new fixture for each test, so dir_ and the files written to it are not
// carried over from one test to the next.
class PreviewPayload : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a builder opens it. The name may include a folder, as "site/index.html" does,
    // but that folder must already exist.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A file of `size` bytes of "a" (UTF-8 text of any kind).
  fs::path sized(const std::string& name, std::uint64_t size) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'a');
    return path;
  }
  // Expects the builder to succeed. After a failure it returns a null JSON value, so the caller's
  // comparison fails as well instead of dereferencing an empty result. The streamed error() is
  // evaluated only when the expectation fails.
  json payload(const fs::path& path) {
    auto built = build_file_preview_payload(path);
    EXPECT_TRUE(built) << built.error().message();
    return built ? *built : json();
  }
  // Expects a real error and returns its text. An "unsupported" answer counts as a success of the
  // builder, so it fails here; such answers are checked through payload().
  std::string error_of(const fs::path& path) {
    auto built = build_file_preview_payload(path);
    EXPECT_FALSE(built) << built->dump();
    return built ? "" : built.error().message();
  }
  tarvo::testing::TempDir dir_;
};

TEST_F(PreviewPayload, ExtensionIsAfterTheLastDotUnlessItLeadsTheName) {
  struct Row {
    const char* name;
    std::optional<std::string> extension;
  };
  // Null means no extension, while "a." has an empty one. A dot that leads the name does not
  // count: ".env" has none, ".env.local" has "local". Only the part after the last dot must be
  // UTF-8, so "\xff.txt" still gives "txt". Lowercasing touches ASCII letters alone, which is why
  // "ÉTÉ" becomes "ÉtÉ".
  const Row rows[] = {{"a.txt", "txt"},
                      {"photo.JPG", "jpg"},
                      {".env", std::nullopt},
                      {".env.local", "local"},
                      {"a.", ""},
                      {"README", std::nullopt},
                      {"Dockerfile.prod", "prod"},
                      {"x.tar.GZ", "gz"},
                      {"\xff.txt", "txt"},
                      {"a.\xff", std::nullopt},
                      {"É.ÉTÉ", "ÉtÉ"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(preview_extension(fs::path("/d") / r.name), r.extension);
  }
  // The root path has no file name at all and must give null, not an empty extension.
  EXPECT_EQ(preview_extension(fs::path("/")), std::nullopt);
}

TEST_F(PreviewPayload, DispatchByExtension) {
  struct Row {
    const char* name;
    PreviewRoute route;
  };
  // "html" and ".html" have no extension by the rule above, so they stay Inline. The older .xls,
  // .doc and .ppt are Inline too, where they end as "unsupported". The last row shows that a stem
  // that is not UTF-8 does not change the route.
  const Row rows[] = {{"page.HTM", PreviewRoute::Html},       {"a.html", PreviewRoute::Html},
                      {"report.PDF", PreviewRoute::Document}, {"a.docx", PreviewRoute::Document},
                      {"a.pptx", PreviewRoute::Document},     {"a.xlsx", PreviewRoute::Document},
                      {"a.xls", PreviewRoute::Inline},        {"a.doc", PreviewRoute::Inline},
                      {"a.ppt", PreviewRoute::Inline},        {"html", PreviewRoute::Inline},
                      {".html", PreviewRoute::Inline},        {"\xfe.html", PreviewRoute::Html}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(preview_route(fs::path("/d") / r.name), r.route);
  }
}

TEST_F(PreviewPayload, CodeLanguageByWholeNameThenExtension) {
  struct Row {
    const char* name;
    std::optional<std::string> language;
  };
  // The whole name is matched first, ignoring case, so "MAKEFILE" is bash and ".ENV" is ini.
  // "Dockerfile.prod" is not a whole-name match, and its extension "prod" maps to nothing.
  // Markdown has no code language because it is a preview kind of its own. Unlike the extension,
  // the language needs the entire name to be UTF-8, so "\xff.py" gives null.
  const Row rows[] = {{"Dockerfile", "dockerfile"},
                      {"MAKEFILE", "bash"},
                      {".ENV", "ini"},
                      {"Dockerfile.prod", std::nullopt},
                      {".env.local", std::nullopt},
                      {"main.RS", "rust"},
                      {"a.hxx", "cpp"},
                      {"a.cs", "csharp"},
                      {"a.mjs", "javascript"},
                      {"a.cts", "typescript"},
                      {"a.pyw", "python"},
                      {"a.fish", "bash"},
                      {"a.psm1", "powershell"},
                      {"a.jsonc", "json"},
                      {"a.yml", "yaml"},
                      {"a.properties", "ini"},
                      {"a.less", "css"},
                      {"a.sql", "sql"},
                      {"a.xml", "xml"},
                      {"a.php", "php"},
                      {"a.java", "java"},
                      {"a.go", "go"},
                      {"a.h", "c"},
                      {"a.md", std::nullopt},
                      {"\xff.py", std::nullopt}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(code_language(fs::path("/d") / r.name), r.language);
  }
}

TEST_F(PreviewPayload, InlineKindsAndTheirMembers) {
  // The byte order mark has to come back in "content": text is passed on byte for byte, not
  // trimmed or normalised. The spaces in the "a.TXT" row check the same.
  const std::string bom_markdown = "\xEF\xBB\xBF# Title\n";
  struct Row {
    const char* name;
    std::string bytes;
    json expected;
  };
  // Whole objects are compared, so an extra or missing member fails too. "language" appears for
  // code only, and "reason" replaces "mimeType" and "content" when there is no preview. A name
  // that is not UTF-8 is reported as "unknown", yet "\xff.txt" is still shown as text because its
  // extension can be read.
  const Row rows[] = {
      {"notes.md",
       bom_markdown,
       {{"kind", "markdown"},
        {"fileName", "notes.md"},
        {"mimeType", "text/markdown"},
        {"content", bom_markdown}}},
      {"a.TXT",
       " keep  \n",
       {{"kind", "text"}, {"fileName", "a.TXT"}, {"mimeType", "text/plain"}, {"content", " keep  \n"}}},
      {"t.csv",
       "a,b\n1,2\n",
       {{"kind", "csv"}, {"fileName", "t.csv"}, {"mimeType", "text/csv"}, {"content", "a,b\n1,2\n"}}},
      {"Dockerfile",
       "FROM x\n",
       {{"kind", "code"},
        {"fileName", "Dockerfile"},
        {"mimeType", "text/plain"},
        {"language", "dockerfile"},
        {"content", "FROM x\n"}}},
      {"README", "plain", {{"kind", "unsupported"}, {"fileName", "README"}, {"reason", kNoPreview}}},
      {"a.", "x", {{"kind", "unsupported"}, {"fileName", "a."}, {"reason", kNoPreview}}},
      {"Dockerfile.prod",
       "FROM x",
       {{"kind", "unsupported"}, {"fileName", "Dockerfile.prod"}, {"reason", kNoPreview}}},
      {"old.xls", "\xD0\xCF", {{"kind", "unsupported"}, {"fileName", "old.xls"}, {"reason", kNoPreview}}},
      {"\xff.txt",
       "ok",
       {{"kind", "text"}, {"fileName", "unknown"}, {"mimeType", "text/plain"}, {"content", "ok"}}},
      // Code detection is skipped for a name that is not UTF-8.
      {"\xff.py", "print()", {{"kind", "unsupported"}, {"fileName", "unknown"}, {"reason", kNoPreview}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(payload(write(r.name, r.bytes)), r.expected);
  }
}

TEST_F(PreviewPayload, ImagesAreStandardPaddedBase64DataUrls) {
  // The explicit length is needed because the data holds a zero byte; without it the string would
  // end after eight bytes.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\xff\xfe?", 12);
  struct Row {
    const char* name;
    const char* mime;
  };
  // The same bytes serve every row, even the SVG one, because the kind and the MIME type follow
  // from the extension and the content is not examined.
  const Row rows[] = {{"pic.PNG", "image/png"},  {"photo.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
                      {"a.gif", "image/gif"},    {"a.webp", "image/webp"},    {"a.bmp", "image/bmp"},
                      {"a.svg", "image/svg+xml"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const json answer = payload(write(r.name, bytes));
    EXPECT_EQ(answer["kind"], "image");
    EXPECT_EQ(answer["mimeType"], r.mime);
    const std::string prefix = std::string("data:") + r.mime + ";base64,";
    const std::string url = answer["dataUrl"];
    // This must be an assertion that stops the test: on a shorter URL the substr calls below would
    // throw.
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    // The last three bytes, FF FE 3F, encode to "//4/". The slashes pin the standard alphabet,
    // since the URL-safe one would write underscores there.
    EXPECT_EQ(url.substr(prefix.size()), "iVBORw0KGgoA//4/");
    EXPECT_EQ(base64_decode_text(url.substr(prefix.size())).value(), bytes);
  }
}

TEST_F(PreviewPayload, SizeBoundsAreInclusive) {
  struct Row {
    const char* name;
    std::uint64_t size;
    std::optional<std::string> reason;  // none: previewed
  };
  // Each limit is tested at its exact value and one byte above. The general limit is checked
  // before the code limit and before the format: a .rs file beyond both gets the general message,
  // and so does a .bin file, which has no preview at any size.
  const Row rows[] = {{"big.txt", kFilePreviewLimitBytes, std::nullopt},
                      {"big.txt", kFilePreviewLimitBytes + 1, "File is too large to preview"},
                      {"big.rs", kCodePreviewLimitBytes, std::nullopt},
                      {"big.rs", kCodePreviewLimitBytes + 1, kCodeTooLarge},
                      {"big.rs", kFilePreviewLimitBytes + 1, "File is too large to preview"},
                      {"big.bin", kFilePreviewLimitBytes + 1, "File is too large to preview"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.size));
    const json answer = payload(sized(r.name, r.size));
    if (r.reason) {
      // The extra parentheses keep the preprocessor from splitting the braced list into several
      // macro arguments at its commas.
      EXPECT_EQ(answer, (json{{"kind", "unsupported"}, {"fileName", r.name}, {"reason", *r.reason}}));
    } else {
      EXPECT_NE(answer["kind"], "unsupported");
      EXPECT_EQ(answer["content"].get<std::string>().size(), r.size);
    }
  }
}

TEST_F(PreviewPayload, CodeAboveTwoMegabytesIsNotRead) {
  // Unreadable, yet answered by its size alone.
  ::chmod(dir_.path().c_str(), 0755);
  // One byte over the code limit, so the size alone decides the answer.
  const fs::path locked = sized("locked.rs", kCodePreviewLimitBytes + 1);
  fs::permissions(locked, fs::perms::none);
  const fs::path small = write("locked.txt", "x");
  fs::permissions(small, fs::perms::none);
  tarvo::testing::UnprivilegedFileAccess as_a_user(dir_.path());  // root would read them anyway
  // Guards against an empty success: if the file could be read, the next check would pass even if
  // the builder did open it. AT_EACCESS tests the effective user, whose rights count when a file
  // is opened.
  ASSERT_NE(::faccessat(AT_FDCWD, locked.c_str(), R_OK, AT_EACCESS), 0) << "the file must be unreadable";
  EXPECT_EQ(payload(locked)["reason"], kCodeTooLarge);
  // The control case: a small file with the same permissions has to be read, so here the denial
  // does surface as an error.
  EXPECT_EQ(error_of(small), "Permission denied (os error 13)");
}

TEST_F(PreviewPayload, BadInputGivesItsExactAnswer) {
  fs::create_directory(dir_.path() / "folder.txt");
  // The first argument is the target, which does not exist. The link itself does, but it is
  // reported like a missing file because links are followed.
  fs::create_symlink(dir_.path() / "gone.txt", dir_.path() / "dangling.txt");
  EXPECT_EQ(payload(dir_.path() / "folder.txt"),
            (json{{"kind", "unsupported"}, {"fileName", "folder.txt"}, {"reason", "Not a regular file"}}));
  EXPECT_EQ(error_of(dir_.path() / "missing.txt"),
            "File is unavailable: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(dir_.path() / "dangling.txt"),
            "File is unavailable: No such file or directory (os error 2)");
  // Latin-1 text is refused, not answered as unsupported; the same for code.
  EXPECT_EQ(error_of(write("notes.txt", "caf\xe9")), "File is not valid UTF-8");
  // Markdown and code go through the same UTF-8 check as plain text, and one bad byte refuses the
  // whole file.
  EXPECT_EQ(error_of(write("a.md", "\xe9t\xe9")), "File is not valid UTF-8");
  EXPECT_EQ(error_of(write("a.py", "# \xe9")), "File is not valid UTF-8");
  // A format without a preview is still read first.
  const fs::path binary = write("blob.bin", "x");
  fs::permissions(binary, fs::perms::none);
  // Root can open the file despite its mode bits, so the check runs only where access is really
  // denied.
  if (::access(binary.c_str(), R_OK) != 0) {
    EXPECT_EQ(error_of(binary), "Permission denied (os error 13)");
  }
}

// ---- HTML pages ----

TEST_F(PreviewPayload, HtmlPagePublishesItsFolderUnderAFreshToken) {
  PreviewCapabilityRegistry registry;
  const fs::path page = write("my page ü.html", "<p>hi</p>");
  // The space and the "ü" need escaping in a URL. In UTF-8 "ü" is the two bytes C3 BC, hence
  // "%C3%BC" below, while "fileName" keeps the plain text.
  auto first = build_html_preview(registry, page);
  auto second = build_html_preview(registry, page);
  ASSERT_TRUE(first && second);
  const std::string url = (*first)["url"];
  EXPECT_EQ((*first)["kind"], "html");
  EXPECT_EQ((*first)["fileName"], "my page ü.html");
  EXPECT_EQ((*first)["mimeType"], "text/html");
  ASSERT_EQ(url.size(),
            std::string("/api/v1/previews/").size() + 43 + std::string("/my%20page%20%C3%BC.html").size());
  EXPECT_TRUE(url.starts_with("/api/v1/previews/"));
  EXPECT_TRUE(url.ends_with("/my%20page%20%C3%BC.html"));
  EXPECT_NE(url, (*second)["url"]);
  // The prefix "/api/v1/previews/" is 17 characters long and the token takes the next 43. The size
  // assertion above guarantees that this slice exists. The token must look up the page's canonical
  // folder, not the page itself.
  const std::string token = url.substr(17, 43);
  EXPECT_EQ(lookup_preview_capability(registry, token),
            (PreviewCapabilityTarget{PreviewCapabilityTarget::Directory{fs::canonical(dir_.path())}}));
}

TEST_F(PreviewPayload, HtmlThroughALinkNamesTheRequestAndTheResolvedFile) {
  PreviewCapabilityRegistry registry;
  fs::create_directory(dir_.path() / "site");
  // Writing works only because "site" was created just before; the stream does not create folders.
  const fs::path real = write("site/index.html", "<p>hi</p>");
  fs::create_symlink(real, dir_.path() / "page.HTM");
  auto answer = build_html_preview(registry, dir_.path() / "page.HTM");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["fileName"], "page.HTM");
  const std::string url = (*answer)["url"];
  // The URL carries the resolved name, because the published folder is "site", where no "page.HTM"
  // exists. The answer still shows the name that was asked for.
  EXPECT_TRUE(url.ends_with("/index.html")) << url;
  EXPECT_EQ(
      lookup_preview_capability(registry, url.substr(17, 43)),
      (PreviewCapabilityTarget{PreviewCapabilityTarget::Directory{fs::canonical(dir_.path() / "site")}}));
}

TEST_F(PreviewPayload, HtmlFailuresRegisterNothing) {
  PreviewCapabilityRegistry registry;
  fs::create_directory(dir_.path() / "dir.html");
  const fs::path named = write("\xfe.html", "x");
  fs::create_symlink(named, dir_.path() / "ok.html");
  struct Row {
    fs::path path;
    // A bare literal could convert to either alternative, so the rows wrap error texts in
    // std::string to pick one.
    std::variant<std::string, json> answer;  // an error text or a payload
  };
  const Row rows[] = {
      {dir_.path() / "dir.html",
       json{{"kind", "unsupported"}, {"fileName", "dir.html"}, {"reason", "Not a regular file"}}},
      {dir_.path() / "none.html", std::string("File is unavailable: No such file or directory (os error 2)")},
      {named, std::string("Preview entry name is not valid UTF-8")},
      // The requested name is fine; the resolved file's is what the URL would carry.
      {dir_.path() / "ok.html", std::string("Preview entry name is not valid UTF-8")},
      {sized("huge.html", kFilePreviewLimitBytes + 1),
       json{{"kind", "unsupported"}, {"fileName", "huge.html"}, {"reason", "File is too large to preview"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.string());
    auto answer = build_html_preview(registry, r.path);
    if (const auto* text = std::get_if<std::string>(&r.answer)) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), *text);
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, std::get<json>(r.answer));
    }
  }
  // None of the five rows above may leave a capability behind, whether it ended in an error or in
  // an "unsupported" payload.
  EXPECT_EQ(registry.size(), 0u);
  // A page of exactly the limit is accepted, and the count rising to one shows that the zero above
  // was meaningful.
  EXPECT_TRUE(build_html_preview(registry, sized("max.html", kFilePreviewLimitBytes)));
  EXPECT_EQ(registry.size(), 1u);
}

// ---- local paths from the front end ----

TEST_F(PreviewPayload, LocalPathCandidates) {
  const fs::path file = write("a.png", "x");
  fs::create_directory(dir_.path() / "sub");
  // Results are compared with canonical paths, so the base must be canonical too in case the
  // temporary folder is reached through a link.
  const std::string base = fs::canonical(dir_.path()).string();
  std::string backslashed = base + "/a.png";
  // Replaces the leading slash as well, so the text no longer starts with "/" and is not an
  // absolute path on Linux as it stands.
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  struct Row {
    std::string text;
    std::variant<fs::path, std::string> result;  // the resolved file or the error text
  };
  // Surrounding whitespace is trimmed first, so blanks alone are answered like an empty text. The
  // three messages say that an absolute path is needed, that the target is not a regular file, and
  // that the file cannot be read. A Windows drive path counts as not absolute.
  const Row rows[] = {
      {"  " + base + "/a.png\t\n", fs::canonical(file)},
      {backslashed, fs::canonical(file)},  // resolves through its third candidate
      {base + "/sub/../a.png", fs::canonical(file)},
      {"", std::string("本机预览需要绝对文件路径")},
      {"   ", std::string("本机预览需要绝对文件路径")},
      {"a.png", std::string("本机预览需要绝对文件路径")},
      {"C:\\Users\\a\\pic.png", std::string("本机预览需要绝对文件路径")},
      {base + "/sub", std::string("本机预览目标不是常规文件")},
      {base + "/missing.png", std::string("无法读取本机文件: No such file or directory (os error 2)")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto resolved = resolve_local_preview_path(r.text);
    if (const auto* path = std::get_if<fs::path>(&r.result)) {
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(*resolved, *path);
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_EQ(resolved.error().message(), std::get<std::string>(r.result));
    }
  }
}

TEST_F(PreviewPayload, LocalPathFolderStopsAtTheFirstCandidateThatResolves) {
  // "/x\y" resolves as given to a folder; its third form, "/x/y", would be a file but is not tried.
  fs::create_directory(dir_.path() / "x\\y");
  fs::create_directory(dir_.path() / "x");
  write("x/y", "file");
  // The C++ literal "/x\\y" is the text /x\y. Linux allows a backslash in a name, so it names the
  // folder created first, not "y" inside "x".
  const std::string text = fs::canonical(dir_.path()).string() + "/x\\y";
  auto resolved = resolve_local_preview_path(text);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "本机预览目标不是常规文件");
}

}  // namespace
}  // namespace tarvo::documents
