// <div id="toolbar"></div><div id="editor"></div> with @wangeditor/editor's dist/index.js and
// dist/css/style.css
const editor = wangEditor.createEditor({
  selector: '#editor',
  config: {
    MENU_CONF: {
      uploadImage: {
        server: DEPOT + '/upload_img',
        fieldName: 'file',
        allowedFileTypes: [], // depot checks the type itself and says why in msg
        // wangEditor expects errno; depot answers code, msg and data.path_url.
        customInsert(reply, insertFn) {
          if (reply.code !== 0) return editor.alert(reply.msg, 'error');
          insertFn(reply.data.path_url, '', reply.data.path_url);
        },
      },
    },
  },
});
wangEditor.createToolbar({ editor, selector: '#toolbar' });
