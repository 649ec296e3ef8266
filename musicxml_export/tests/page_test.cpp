// Page building, JSON quoting and the trigger script (run in Node with a stand-in for the
// browser's message channel).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ExporterPage.h"
#include "TestSupport.h"

using testsupport::PageFolder;
using testsupport::W;
using txxml::WideString;

namespace {

// Converts to and from UTF-8 so that the tests can compare plain byte strings. A failed build
// gives an empty string, and error may be null when the reason does not matter.
std::string Build(const std::string& page, std::string* error) {
  return txxml::WideToUtf8(txxml::BuildExporterPage(W(page), error));
}

}  // namespace

// Double-quoted tags are replaced at each occurrence, with or without the leading "./", while the
// single-quoted tag stays as it is. The byte-order marks of the page and of the renderer script
// are dropped, since one in the middle of the built page would become part of its text.
TEST(Page, BothScriptsAreInlinedInEachTagForm) {
  PageFolder dir;
  dir.Write("opensheetmusicdisplay.min.js", "\xEF\xBB\xBFR();");
  dir.Write("osmd-webkit-exporter.js", "E();");
  std::string page = dir.Write("page.html",
                               "\xEF\xBB\xBF<a><script src=\"./opensheetmusicdisplay.min.js\"></script>"
                               "<script src=\"opensheetmusicdisplay.min.js\"></script>"
                               "<script src=\"osmd-webkit-exporter.js\"></script>"
                               "<script src=\"osmd-webkit-exporter.js\"></script>"
                               "<script src='osmd-webkit-exporter.js'></script></a>");
  std::string error;
  EXPECT_EQ(Build(page, &error),
            "<a><script>\nR();\n</script><script>\nR();\n</script><script>\nE();\n</script><script>\nE();\n</script>"
            "<script src='osmd-webkit-exporter.js'></script></a>");
  EXPECT_EQ(error, "");
}

TEST(Page, HostileScriptTextIsInlinedAsItStands) {
  PageFolder dir;
  // FF is never valid UTF-8, and C3 needs a continuation byte that "(" is not. Each becomes one
  // U+FFFD (EF BF BD) and the "(" is kept.
  dir.Write("opensheetmusicdisplay.min.js", "q=\"'\\\\ s='</scrip'+'t>' \xE2\x80\xA8 bad\xFF\xC3(");
  dir.Write("osmd-webkit-exporter.js", "$& $1 $$");  // no pattern meaning in the replacement
  std::string page = dir.Write("p.html", "<script src=\"opensheetmusicdisplay.min.js\"></script>"
                                         "<script src=\"osmd-webkit-exporter.js\"></script>");
  EXPECT_EQ(Build(page, nullptr),
            "<script>\nq=\"'\\\\ s='</scrip'+'t>' \xE2\x80\xA8 bad\xEF\xBF\xBD\xEF\xBF\xBD(\n</script>"
            "<script>\n$& $1 $$\n</script>");
}

TEST(Page, ReplacementTextIsNotSearchedAgainWithinOnePass) {
  WideString text = u"<x>";
  // The search resumes behind the inserted text. Searching it again would find <x> in each
  // replacement and never end.
  txxml::ReplaceAll(text, u"<x>", u"<x><x>");
  EXPECT_EQ(text, u"<x><x>");
  // An empty pattern matches at every position, so it has to leave the text unchanged.
  txxml::ReplaceAll(text, u"", u"y");
  EXPECT_EQ(text, u"<x><x>");
  // A later pass does see what an earlier one inserted.
  PageFolder dir;
  // The renderer is inlined before the exporter script, so an exporter tag inside the renderer's
  // text is expanded by the second pass and gives the nested result below.
  dir.Write("opensheetmusicdisplay.min.js", "<script src=\"osmd-webkit-exporter.js\"></script>");
  dir.Write("osmd-webkit-exporter.js", "E");
  std::string page = dir.Write("p.html", "<script src=\"opensheetmusicdisplay.min.js\"></script>");
  EXPECT_EQ(Build(page, nullptr), "<script>\n<script>\nE\n</script>\n</script>");
}

// An empty result has two meanings: a missing file also sets the error, while an empty page or
// script leaves it empty. The page <p/> names no script, yet a missing or empty one still fails
// the build, so both are read regardless of the tags.
TEST(Page, Failures) {
  struct Case {
    const char* name;
    const char* page;  // nullptr: no page file
    const char* renderer;
    const char* exporter;
    std::string error;  // "<dir>" stands for the folder
  } cases[] = {
      {"missing page", nullptr, "R", "E", "Could not open file: <dir>/page.html"},
      {"empty page", "", "R", "E", ""},
      {"page of only a byte-order mark", "\xEF\xBB\xBF", "R", "E", ""},
      {"missing renderer", "<p/>", nullptr, "E", "Could not open file: <dir>\\opensheetmusicdisplay.min.js"},
      {"empty exporter", "<p/>", "R", "", ""},
      {"missing exporter", "<p/>", "R", nullptr, "Could not open file: <dir>\\osmd-webkit-exporter.js"},
  };
  for (const Case& c : cases) {
    PageFolder dir;
    if (c.page) dir.Write("page.html", c.page);
    if (c.renderer) dir.Write("opensheetmusicdisplay.min.js", c.renderer);
    if (c.exporter) dir.Write("osmd-webkit-exporter.js", c.exporter);
    std::string error, expected = c.error;
    // The folder's name differs on each run, so it is filled in here; 5 is the length of "<dir>".
    // The page's path is reported as it was given, with a slash, while script paths are joined
    // with a backslash.
    if (expected.find("<dir>") != std::string::npos) expected.replace(expected.find("<dir>"), 5, dir.path().string());
    EXPECT_EQ(Build((dir.path() / "page.html").string(), &error), "") << c.name;
    EXPECT_EQ(error, expected) << c.name;
  }
}

// A page or script above the page limit is refused before it is read whole, and a FIFO is refused
// at its open instead of being read for ever.
TEST(Page, OversizedFilesAndFifosAreRefused) {
  PageFolder dir;
  dir.Write("opensheetmusicdisplay.min.js", "R");
  dir.Write("osmd-webkit-exporter.js", "E");
  std::string page = dir.Write("page.html", "<p/>");
  // truncate lengthens a file with zero bytes, so a 16 MiB file needs no 16 MiB of test data.
  auto grow = [](const std::string& path, uint64_t bytes) { ASSERT_EQ(truncate(path.c_str(), (off_t)bytes), 0); };
  // The limit is inclusive. The text still reads as "E", because the first added zero byte ends
  // it, so the build does not fail for an empty script.
  grow((dir.path() / "osmd-webkit-exporter.js").string(), txxml::kMaxPageFileBytes);  // at the limit: read
  std::string error;
  EXPECT_EQ(Build(page, &error), "<p/>");
  EXPECT_EQ(error, "");
  // One byte more is refused, and the error names the script, not the page.
  grow((dir.path() / "osmd-webkit-exporter.js").string(), txxml::kMaxPageFileBytes + 1);
  EXPECT_EQ(Build(page, &error), "");
  EXPECT_EQ(error, "File is larger than the WebView2 exporter page limit of 16 MiB: " + dir.path().string() +
                       "\\osmd-webkit-exporter.js");
  // The exporter script is still too large at this point, so an error naming the page shows that
  // the page is checked first.
  grow(page, txxml::kMaxPageFileBytes + 1);
  EXPECT_EQ(Build(page, &error), "");
  EXPECT_EQ(error, "File is larger than the WebView2 exporter page limit of 16 MiB: " + page);

  const std::string fifo = (dir.path() / "fifo.html").string();
  // Nothing opens the writing end, so an open that waited for a writer would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_EQ(Build(fifo, &error), "");
  EXPECT_EQ(error, "Could not open file: " + fifo);
}

TEST(Page, ANulByteEndsTheText) {
  PageFolder dir;
  // The explicit length of 5 puts the zero byte and "cd" into the file; a plain literal would stop
  // at "ab".
  std::string path = dir.Write("f.txt", std::string("ab\0cd", 5));
  EXPECT_EQ(txxml::ReadTextFile(W(path), nullptr), u"ab");
  EXPECT_EQ(txxml::ReadTextFile(W(dir.Write("bad.txt", "a\xC3(")), nullptr), u"a\uFFFD(");
}

TEST(Page, PathWithoutAFolderFindsTheScriptsBesideThePage) {
  PageFolder dir;
  dir.WriteStandardPage();
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  // The working directory belongs to the whole process. It is restored before the results are
  // checked, so that a failed expectation cannot leave later tests in a deleted folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string error;
  std::string built = Build("page.html", &error);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(error, "");
  EXPECT_NE(built.find("var renderer=1;"), std::string::npos);
  // The cut is at the last separator of either kind: "a/b\c.html" gives "a/b", not "a".
  EXPECT_EQ(txxml::DirectoryOf(u"a/b\\c.html"), u"a/b");
  EXPECT_EQ(txxml::DirectoryOf(u"c.html"), u"");
}

TEST(Page, ScriptsAreLookedForBesideThePage) {
  // The path a script is looked for at shows in the error of a missing one.
  struct Case {
    // The folder is joined to the script name with one backslash, whatever separator the page
    // used. A page at the root keeps its root, and a bare name gets no separator. "C:" gets none
    // either, because "C:\" would mean the root of the drive instead of its current folder.
    std::u16string page, script;
  } cases[] = {
      {u"dir/sub/p.html", u"dir/sub\\txxml-absent.js"},
      {u"dir\\p.html", u"dir\\txxml-absent.js"},
      {u"p.html", u"txxml-absent.js"},
      {u"/p.html", u"\\txxml-absent.js"},
      {u"\\p.html", u"\\txxml-absent.js"},
      {u"C:p.html", u"C:txxml-absent.js"},
  };
  for (const Case& c : cases) {
    std::string error;
    // The page text has no tag for the script, but the file is read first, so its absence is
    // reported all the same.
    EXPECT_EQ(txxml::InlineScript(u"<p/>", c.page, u"txxml-absent.js", &error), u"");
    EXPECT_EQ(error, "Could not open file: " + txxml::WideToUtf8(c.script)) << txxml::WideToUtf8(c.page);
  }
}

TEST(JsonQuote, EscapesAsJsonWants) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"", u"\"\""},
      {u"\b\t\n\f\r", u"\"\\b\\t\\n\\f\\r\""},
      {u"\"\\", u"\"\\\"\\\\\""},
      {std::u16string(u"\x01\x0b\x1f", 3), u"\"\\u0001\\u000b\\u001f\""},
      {u"/\x7f\u00e9\u2028", u"\"/\x7f\u00e9\u2028\""},
      {std::u16string(1, (char16_t)0xD800), std::u16string(u"\"") + (char16_t)0xD800 + u"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(txxml::JsonQuote(c.in), c.out);
  EXPECT_EQ(txxml::MakeErrorJson("a\"b"), "{\"status\":\"error\",\"message\":\"a\\\"b\"}");
}

// The marker is searched for as exact text and the JSON is not parsed. A nested object therefore
// counts as progress, while one space after the colon is enough to miss it.
TEST(ProgressMessage, MarkerAnywhere) {
  EXPECT_TRUE(txxml::IsProgressMessage("{\"status\":\"progress\"}"));
  EXPECT_TRUE(txxml::IsProgressMessage("{\"a\":{\"status\":\"progress\"}}"));
  EXPECT_FALSE(txxml::IsProgressMessage("{\"status\": \"progress\"}"));
  EXPECT_FALSE(txxml::IsProgressMessage("{\"status\":\"success\"}"));
}

// Runs the trigger script in Node against a stand-in window; prints the script's value and then
// every posted message, one per line, and the argument the entry got.
class TriggerScript : public ::testing::Test {
 protected:
  // The entry is JavaScript source pasted into the harness, so "undefined" stands for a page that
  // has not defined its function yet. The request takes the same route as in production, through
  // ExportTriggerScript.
  static std::string Run(const std::string& entry, const WideString& request) {
    PageFolder dir;
    std::string script = txxml::WideToUtf8(txxml::ExportTriggerScript(request));
    dir.Write("trigger.js", script);
    // The script's value is pushed right after it returns, so a message listed above "value:" was
    // posted while the script ran and one below it came later. The 20 ms timer lets promise
    // callbacks post before the output is written. The "arg:" line appears only if the entry
    // stored its argument in window.got.
    std::string harness =
        "const vm=require('vm');const fs=require('fs');const out=[];"
        "const window={chrome:{webview:{postMessage:(m)=>out.push(typeof m+':'+m)}}};"
        "window.exportMusicXmlFromNative=" + entry + ";"
        "const ctx=vm.createContext({window,JSON,Promise,String});"
        "const v=vm.runInContext(fs.readFileSync(process.argv[2],'utf8'),ctx);"
        "out.push('value:'+v);"
        "setTimeout(()=>{out.push('platform:'+window.tembrixExportPlatform);"
        "out.push('progress:'+(window.tembrixReportExportProgress?'set':'unset'));"
        "fs.writeFileSync(process.argv[3],out.join('\\n')+(window.got!==undefined?'\\narg:'+window.got:''));},20);";
    dir.Write("harness.js", harness);
    std::string outPath = (dir.path() / "out.txt").string();
    std::string cmd = "node " + (dir.path() / "harness.js").string() + " " + (dir.path() / "trigger.js").string() +
                      " " + outPath;
    // A failing run is recorded without stopping, and Run then returns whatever was written,
    // possibly nothing.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(outPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void SetUp() override {
    if (system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  }
};

// The value tells the exporter whether to retry, to fail or to wait. A missing entry posts
// nothing, a throw posts its error before the value, and a returned or rejected result is posted
// after it. Platform and progress function are set in every case, even without an entry.
TEST_F(TriggerScript, SentinelsAndPostedResults) {
  struct Case {
    const char* entry;
    std::string expected;
  } cases[] = {
      {"undefined", "value:__TXXML_NOT_READY__\nplatform:windows\nprogress:set"},
      {"function(){throw new Error('boom')}",
       "string:{\"status\":\"error\",\"message\":\"boom\"}\nvalue:__TXXML_ERROR__\nplatform:windows\nprogress:set"},
      {"function(){return undefined}",
       "value:__TXXML_STARTED__\nstring:{\"status\":\"success\",\"message\":\"\"}\nplatform:windows\nprogress:set"},
      {"function(){return {status:'done',message:'m',n:1}}",
       "value:__TXXML_STARTED__\nstring:{\"status\":\"done\",\"message\":\"m\",\"n\":1}\nplatform:windows\nprogress:set"},
      {"function(){return Promise.reject(new Error('no'))}",
       "value:__TXXML_STARTED__\nstring:{\"status\":\"error\",\"message\":\"no\"}\nplatform:windows\nprogress:set"},
      {"function(){return Promise.reject('plain')}",
       "value:__TXXML_STARTED__\nstring:{\"status\":\"error\",\"message\":\"plain\"}\nplatform:windows\nprogress:set"},
      {"function(){return Promise.reject(undefined)}",
       "value:__TXXML_STARTED__\nstring:{\"status\":\"error\",\"message\":\"undefined\"}\nplatform:windows\nprogress:set"},
      {"function(){window.tembrixReportExportProgress({status:'progress',p:1});window.tembrixReportExportProgress();"
       "return 'text'}",
       "string:{\"status\":\"progress\",\"p\":1}\nstring:{}\nvalue:__TXXML_STARTED__\nstring:\"text\"\n"
       "platform:windows\nprogress:set"},
  };
  // Expectations do not stop the loop, and the entry's source identifies the failing case.
  for (const Case& c : cases) EXPECT_EQ(Run(c.entry, u"{}"), c.expected) << c.entry;
}

TEST_F(TriggerScript, HostileRequestsArriveUnchanged) {
  // Each text could break a script built by careless pasting: quotes, backslashes, a closing
  // script tag, the two Unicode line separators and control characters.
  const char* requests[] = {"{\"t\":\"a\\\"b\"}", "back\\slash\\\\", "</script><script>alert(1)</script>",
                            "line\xE2\x80\xA8sep\xE2\x80\xA9", "tab\tquote\"feed\n", "\x01\x1f"};
  for (const char* r : requests) {
    std::string out = Run("function(req){window.got=req;return {}}", W(r));
    // The entry hands the request back through window.got, so this compares what the page really
    // received with the host's bytes.
    EXPECT_NE(out.find(std::string("\narg:") + r), std::string::npos) << r << "\n" << out;
  }
  // Invalid UTF-8 from the host becomes replacement characters, never a broken script.
  std::string out = Run("function(req){window.got=req;return {}}", W("a\xC3(\xFF"));
  EXPECT_NE(out.find("\narg:a\xEF\xBF\xBD(\xEF\xBF\xBD"), std::string::npos) << out;
}
