// The same job as depot's /upload_img with Fastify and @fastify/multipart.
const fastify = require("fastify")();
const fs = require("fs");
const path = require("path");
const { pipeline } = require("stream/promises");

const root = process.argv[3] || ".";
fastify.register(require("@fastify/multipart"), { limits: { fileSize: 1 << 40 } });
const month = () => { const d = new Date(); return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, "0")}`; };
fastify.post("/upload_img", async (req) => {
  const file = await req.file();
  if (!file || file.fieldname !== "file") return { code: -1, data: {}, msg: "上传失败!" };
  const folder = path.join(root, "download/files/img", month());
  await fs.promises.mkdir(folder, { recursive: true });
  const name = `${Math.floor(Date.now() / 1000)}${1000 + Math.floor(Math.random() * 8999)}${path.extname(file.filename).toLowerCase()}`;
  await pipeline(file.file, fs.createWriteStream(path.join(folder, name)));
  return { code: 0, data: { path: path.join(folder, name) }, msg: "上传成功!" };
});
fastify.listen({ port: Number(process.argv[2]), host: "127.0.0.1" });
