// <form id="dropzone" class="dropzone"></form> with dropzone-min.js and dropzone.css
const dropzone = new Dropzone('#dropzone', {
  url: DEPOT + '/upload_img',
  paramName: 'file',
  createImageThumbnails: false, // the stored image is shown instead
  init() {
    // Dropzone sees HTTP 200 as success: depot's code decides.
    this.on('success', (file, reply) => {
      if (reply.code !== 0) {
        file.status = Dropzone.ERROR;
        file.previewElement.classList.remove('dz-success');
        this.emit('error', file, reply.msg);
        return;
      }
      file.link = reply.data.path_url;
      this.emit('thumbnail', file, file.link);
    });
  },
});
