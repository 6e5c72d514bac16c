// Uploads one image to depot and gives its link, or fails with depot's message.
// DEPOT is where depot listens, e.g. const DEPOT = 'http://127.0.0.1:8000';
async function uploadToDepot(file, name = file.name) {
  const form = new FormData();
  // depot judges the type by the file name: a Blob appended without one is named "blob" and refused.
  form.append('file', file, name);
  const response = await fetch(DEPOT + '/upload_img', { method: 'POST', body: form });
  const reply = await response.json();
  // Every reply is HTTP 200; code tells success (0) from failure (-1), msg says why.
  if (reply.code !== 0) throw new Error(reply.msg);
  return reply.data.path_url;
}
