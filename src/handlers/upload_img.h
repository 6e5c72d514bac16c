#pragma once

#include <string>

#include "server/request_context.h"

namespace depot {

struct UploadImgConfig {
  std::string folder;       // where the month folders of images go: "./download/files/img/"
  std::string link_prefix;  // what the links to them start with: ApiUrl + "/files/img/"
};

// POST /upload_img: one image from the field `file`, stored under a generated name in the month
// folder of `folder`.
NamedHandler UploadImg(UploadImgConfig config);

struct UploadImgAppointDirConfig {
  std::string api_url;  // ApiUrl, the start of every link
};

// POST /upload_img_appoint_dir: the same, stored in the folder `config_path` + month and linked
// under ApiUrl + `res_path` + month. The folder must stay inside the working directory.
NamedHandler UploadImgAppointDir(UploadImgAppointDirConfig config);

}  // namespace depot
