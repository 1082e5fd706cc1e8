// Saves sent as a multipart form: the request as JSON in the part "json", each file under
// the name of its field.
import axios from 'axios';

// Resolves to the server's answer; every failure comes back as { error } in Russian.
// onProgress gets the part of the bytes sent (0..1).
export async function sendWithFiles(ctx, url, request, files, onProgress) {
  const form = new FormData();
  form.append('json', JSON.stringify(request));
  for (const { field, file } of files) form.append(field, file, file.name);
  try {
    const resp = await axios.post(ctx.url(url), form, {
      withCredentials: true,
      onUploadProgress: (e) => {
        if (onProgress && e.total) onProgress(Math.min(1, e.loaded / e.total));
      },
    });
    if (resp.data && typeof resp.data === 'object') return resp.data;
    return { error: 'Ошибка сервера' };
  } catch (e) {
    const status = e && e.response && e.response.status;
    const data = e && e.response && e.response.data;
    if (status === 413) return { error: 'Файлы слишком большие: сервер не принимает такой объём за один раз.' };
    if (data && typeof data === 'object' && data.error) return data;
    if (status) return { error: `Ошибка сервера ${status}` };
    return { error: (ctx.lng && ctx.lng.errconnect) || 'Нет связи с сервером.' };
  }
}

// A picture chosen but not sent yet, for showing it: the whole picture and a small copy,
// both as data addresses (the page allows no other kind of local address). Null for a file
// that is no picture.
export function readPicture(file) {
  return new Promise((resolve) => {
    if (!/^image\//.test(file.type || '')) {
      resolve(null);
      return;
    }
    const reader = new FileReader();
    reader.onerror = () => resolve(null);
    reader.onload = () => {
      const full = String(reader.result || '');
      const img = new Image();
      img.onerror = () => resolve({ full, thumb: '' });
      img.onload = () => {
        const k = Math.min(1, 240 / Math.max(img.naturalWidth || 1, img.naturalHeight || 1));
        const canvas = document.createElement('canvas');
        canvas.width = Math.max(1, Math.round(img.naturalWidth * k));
        canvas.height = Math.max(1, Math.round(img.naturalHeight * k));
        const g = canvas.getContext('2d');
        if (!g) {
          resolve({ full, thumb: full });
          return;
        }
        g.drawImage(img, 0, 0, canvas.width, canvas.height);
        resolve({ full, thumb: canvas.toDataURL('image/jpeg', 0.8) });
      };
      img.src = full;
    };
    reader.readAsDataURL(file);
  });
}
