// Entry of the client bundle. The pages call WebClient.mountApp or WebClient.mountLogin with
// the mount element and the page's properties (see the templates index.html and login.html).
import { createApp } from 'vue';
import App from './components/App.vue';
import Login from './components/Login.vue';
import './base.css';

function mount(component, selector, props) {
  const app = createApp(component, props);
  app.mount(selector);
  return app;
}

export function mountApp(selector, props) {
  return mount(App, selector, props);
}

export function mountLogin(selector, props) {
  return mount(Login, selector, props);
}

export { App, Login };
