#include "ExporterPage.h"

namespace txxml {

WideString ReadTextFile(const WideString& path, std::string* error) {
  // Others may go on reading and writing the file while it is read.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (error) *error = "Could not open file: " + WideToUtf8(path);
    return WideString();
  }
  // Bounded before and while reading: a huge or growing file is refused, never read until memory
  // runs out.
  LARGE_INTEGER size{};
  const bool tooLarge = GetFileSizeEx(file, &size) && (uint64_t)size.QuadPart > kMaxPageFileBytes;
  std::string bytes;
  bool overflow = tooLarge;
  char buffer[65536];
  DWORD got = 0;
  while (!overflow && ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (bytes.size() + got > kMaxPageFileBytes) overflow = true;
    else bytes.append(buffer, got);
  }
  CloseHandle(file);
  if (overflow) {
    if (error) *error = "File is larger than the WebView2 exporter page limit of 16 MiB: " + WideToUtf8(path);
    return WideString();
  }
  if (bytes.size() > 2 && (unsigned char)bytes[0] == 0xEF && (unsigned char)bytes[1] == 0xBB &&
      (unsigned char)bytes[2] == 0xBF)
    bytes.erase(0, 3);
  return Utf8ToWide(bytes.c_str());  // the text ends at the first NUL byte
}

WideString DirectoryOf(const WideString& path) {
  size_t cut = path.find_last_of(TEXT("\\/"));
  return cut == WideString::npos ? WideString() : path.substr(0, cut);
}

void ReplaceAll(WideString& text, const WideString& find, const WideString& replacement) {
  if (find.empty()) return;
  size_t at = 0;
  while ((at = text.find(find, at)) != WideString::npos) {
    text.replace(at, find.size(), replacement);
    at += replacement.size();  // what the replacement brought in is not searched again
  }
}

WideString InlineScript(const WideString& page, const WideString& pagePath, const WideString& name,
                        std::string* error) {
  // A page path without a separator names a page in the current folder (of its drive, for "C:x"):
  // its scripts lie beside it there, not at the root of the drive. A page at the root ("\x") has
  // an empty folder part but a separator, and its scripts lie at the root with it.
  WideString scriptPath;
  if (pagePath.find_last_of(TEXT("\\/")) != WideString::npos)
    scriptPath = DirectoryOf(pagePath) + TEXT("\\") + name;
  else if (pagePath.size() >= 2 && pagePath[1] == WCHAR(':'))
    scriptPath = pagePath.substr(0, 2) + name;
  else
    scriptPath = name;
  WideString script = ReadTextFile(scriptPath, error);
  if (script.empty()) return WideString();
  WideString replacement = TEXT("<script>\n") + script + TEXT("\n</script>");
  WideString out = page;
  ReplaceAll(out, TEXT("<script src=\"./") + name + TEXT("\"></script>"), replacement);
  ReplaceAll(out, TEXT("<script src=\"") + name + TEXT("\"></script>"), replacement);
  return out;
}

WideString BuildExporterPage(const WideString& pagePath, std::string* error) {
  WideString page = ReadTextFile(pagePath, error);
  if (page.empty()) return WideString();
  page = InlineScript(page, pagePath, TEXT("opensheetmusicdisplay.min.js"), error);
  if (page.empty()) return WideString();
  return InlineScript(page, pagePath, TEXT("osmd-webkit-exporter.js"), error);
}

// One function called at once; its value is the sentinel the runner looks for. Not strict, so that
// setting the defaults on a primitive result does not throw.
WideString ExportTriggerScript(const WideString& requestJson) {
  static const WCHAR prefix[] =
      TEXT("(function(){")
      TEXT("var post=function(payload){window.chrome.webview.postMessage(JSON.stringify(payload||{}));};")
      TEXT("var failure=function(e){return {status:\"error\",message:(e&&e.message)?String(e.message):String(e)};};")
      TEXT("window.tembrixExportPlatform=\"windows\";")
      TEXT("window.tembrixReportExportProgress=post;")
      TEXT("try{")
      TEXT("if(typeof window.exportMusicXmlFromNative!==\"function\"){return \"__TXXML_NOT_READY__\";}")
      TEXT("Promise.resolve(window.exportMusicXmlFromNative(");
  static const WCHAR suffix[] =
      TEXT(")).then(function(value){")
      TEXT("var result=value||{};")
      TEXT("if(!result.status){result.status=\"success\";}")
      TEXT("if(!result.message){result.message=\"\";}")
      TEXT("post(result);")
      TEXT("},function(e){post(failure(e));});")
      TEXT("return \"__TXXML_STARTED__\";")
      TEXT("}catch(e){post(failure(e));return \"__TXXML_ERROR__\";}")
      TEXT("})()");
  return prefix + JsonQuote(requestJson) + suffix;
}

bool IsProgressMessage(const std::string& message) {
  return message.find("\"status\":\"progress\"") != std::string::npos;
}

}  // namespace txxml
