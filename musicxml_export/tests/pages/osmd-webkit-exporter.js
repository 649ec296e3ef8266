// The project's test stand-in for the application's page-side exporter: loads the request's
// MusicXML into the score renderer, reports progress, and answers with what the renderer read.
(function () {
  "use strict";
  function progress(stage) {
    if (typeof window.tembrixReportExportProgress === "function") {
      window.tembrixReportExportProgress({ status: "progress", stage: stage });
    }
  }
  window.exportMusicXmlFromNative = function (requestJson) {
    var request = JSON.parse(requestJson);
    progress("loading");
    var osmd = new opensheetmusicdisplay.OpenSheetMusicDisplay(document.getElementById("score"), {
      autoResize: false,
      backend: "svg",
      drawTitle: true,
    });
    return osmd.load(request.musicXml).then(function () {
      progress("rendering");
      osmd.render();
      var sheet = osmd.Sheet;
      var svg = document.querySelector("#score svg");
      return {
        status: "success",
        message: "",
        platform: window.tembrixExportPlatform,
        title: sheet.TitleString,
        measures: sheet.SourceMeasures.length,
        parts: sheet.Instruments.length,
        rendered: !!svg && svg.querySelectorAll("path").length > 0,
        musicXml: new XMLSerializer().serializeToString(new DOMParser().parseFromString(request.musicXml, "text/xml")),
      };
    });
  };
})();
