// The same job as depot's /upload_img: the image from the field "file", stored under a generated
// name in a month folder, answered with a small JSON body.
const express = require("express");
const multer = require("multer");
const fs = require("fs");
const path = require("path");

const root = process.argv[3] || ".";
const month = () => { const d = new Date(); return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, "0")}`; };
const storage = multer.diskStorage({
  destination: (req, file, done) => {
    const folder = path.join(root, "download/files/img", month());
    fs.mkdir(folder, { recursive: true }, (err) => done(err, folder));
  },
  filename: (req, file, done) =>
    done(null, `${Math.floor(Date.now() / 1000)}${1000 + Math.floor(Math.random() * 8999)}${path.extname(file.originalname).toLowerCase()}`),
});
const app = express();
app.post("/upload_img", multer({ storage }).single("file"), (req, res) => {
  if (!req.file) return res.json({ code: -1, data: {}, msg: "上传失败!" });
  res.json({ code: 0, data: { path: req.file.path }, msg: "上传成功!" });
});
app.listen(Number(process.argv[2]), "127.0.0.1");
