// <textarea id="editor"></textarea> with tinymce.min.js; uses uploadToDepot from the fetch recipe.
tinymce.init({
  selector: '#editor',
  plugins: 'image',
  toolbar: 'undo redo | image',
  automatic_uploads: true,
  images_upload_handler: (blobInfo) =>
    uploadToDepot(blobInfo.blob(), blobInfo.filename()).catch((failure) =>
      Promise.reject({ message: failure.message, remove: true })),
});
