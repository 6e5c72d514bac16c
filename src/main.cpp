// depot: stores the files clients send it and serves them back.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include "handlers/upload_download.h"
#include "handlers/upload_editor.h"
#include "handlers/upload_img.h"
#include "handlers/upload_json.h"
#include "handlers/upload_language.h"
#include "server/access_log.h"
#include "server/cors.h"
#include "server/http_server.h"
#include "config/pipeline_mode.h"
#include "server/recovery.h"
#include "server/router.h"
#include "config/settings.h"
#include "handlers/download_tree.h"
#include "base/console.h"

namespace {

using namespace depot;

void AddEndpointRoutes(Router& router) {
  router.AddRoute("POST", "/upload_json", {{"depot::UploadJson", UploadJson}});
  router.AddRoute("POST", "/upload_img", {{"depot::UploadImg", UploadImg}});
  router.AddRoute("POST", "/upload_language", {{"depot::UploadLanguage", UploadLanguage}});
  router.AddRoute("POST", "/upload_img_appoint_dir", {{"depot::UploadImgAppointDir", UploadImgAppointDir}});
  router.AddRoute("POST", "/download", {{"depot::UploadDownload", UploadDownload}});
  router.AddRoute("GET", "/upload_editor", {{"depot::UploadEditor", UploadEditor}, CORSMiddleware()});
  router.AddRoute("POST", "/upload_editor", {{"depot::UploadEditor", UploadEditor}, CORSMiddleware()});
}

}  // namespace

int main() {
  StartConsoleWriters();
  const char* mode_text = std::getenv("DEPOT_MODE");
  auto mode = ParsePipelineMode(mode_text);
  if (!mode) {
    PrintToStderr("depot mode unknown: " + std::string(mode_text) + " (available mode: debug release test)\n");
    return 2;
  }
  SetPipelineMode(*mode);
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is a write error, not a signal
  tzset();

  LoadSettingsOrExit();

  Router router;
  router.Use(RecoveryMiddleware());
  router.Use(AccessLogMiddleware());
  router.Use(CORSMiddleware());
  router.AddStaticRoute("/download", {"depot::ServeDownloadTree", ServeDownloadTree});
  AddEndpointRoutes(router);

  const std::int64_t port = AppConfig().HttpPort;
  PrintToStdout(":" + std::to_string(port) + "\n");
  PrintDebugLine(
      "[WARNING] You trusted all proxies, this is NOT safe. We recommend you to set a value.\n"
      "Please check the section \"Client addresses and proxies\" of README.md for details.");
  PrintDebugLine("Listening and serving HTTP on :" + std::to_string(port));

  auto served = ListenAndServe(router, port);
  if (!served) {
    // A server that cannot listen has failed: say so in every mode and exit non-zero.
    PrintToStderr((IsDebugMode() ? "[DEPOT-debug] [ERROR] " : "[ERROR] ") + served.error().message + "\n");
    return 1;
  }
  if (*served == ServeEnd::kStoppedWithLeftovers) {
    // Requests still waiting on a fetch hold callbacks into the io threads; do not unwind under them.
    FlushConsole();
    std::_Exit(0);
  }
  return 0;
}
