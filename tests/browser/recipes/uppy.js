// <div id="uppy"></div> with the `uppy` bundle: uppy.min.js and uppy.min.css
const uppy = new Uppy.Uppy({ autoProceed: true })
  .use(Uppy.Dashboard, { target: '#uppy', inline: true, height: 420 })
  .use(Uppy.XHRUpload, {
    endpoint: DEPOT + '/upload_img',
    fieldName: 'file',
    // Uppy sees HTTP 200 as success: turn depot's code into success or the file's error state.
    getResponseData(xhr) {
      const reply = JSON.parse(xhr.responseText);
      if (reply.code !== 0) throw new Error(reply.msg);
      return { url: reply.data.path_url }; // Uppy's uploadURL
    },
  });
