#pragma once

#include "server/request_context.h"

namespace depot {

// POST /upload_img: one image from the field `file`, stored under a generated name in the month
// folder of ./download/files/img/.
void UploadImg(RequestContext& ctx);

// POST /upload_img_appoint_dir: the same, stored in the folder `config_path` + month and linked
// under `res_path` + month. The folder must stay inside the working directory.
void UploadImgAppointDir(RequestContext& ctx);

}  // namespace depot
