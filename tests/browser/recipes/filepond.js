// <input type="file" id="filepond" multiple> with filepond.min.js and filepond.min.css;
// uses uploadToDepot from the fetch recipe.
const pond = FilePond.create(document.querySelector('#filepond'), {
  server: {
    process: (fieldName, file, metadata, load, error, progress, abort) => {
      uploadToDepot(file).then(load, (failure) => error(failure.message));
      return { abort };
    },
  },
  labelFileProcessingError: (failure) => failure.body, // depot's msg instead of a fixed text
});
// After an upload, pond.getFiles()[i].serverId is the link.
