/* Stand-in for the web client bundle in builds made without npm (AVTO_BUILD_WEB=OFF).
   It keeps the pages working and says why the application does not start. */
var WebClient = (function () {
  function notice(selector) {
    var el = document.querySelector(selector);
    if (!el) return null;
    el.innerHTML =
      '<div class="card center"><h1>Веб-клиент не собран</h1>' +
      '<p>Эта сборка программы сделана без веб-клиента. ' +
      'Соберите её с параметром AVTO_BUILD_WEB=ON.</p></div>';
    return null;
  }
  return {
    mountApp: function (selector) { return notice(selector); },
    mountLogin: function (selector) { return notice(selector); }
  };
})();
