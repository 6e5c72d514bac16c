// <form id="upload"><input type="file" name="file" multiple><button>Upload</button>
//   <output></output><div class="gallery"></div></form>
document.querySelector('#upload').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = event.target;
  const output = form.querySelector('output');
  for (const file of form.file.files) {
    try {
      const image = document.createElement('img');
      image.alt = file.name;
      image.src = await uploadToDepot(file);
      form.querySelector('.gallery').append(image);
    } catch (failure) {
      output.className = 'error';
      output.textContent = `${file.name}: ${failure.message}`;
    }
  }
});
