window.onload = function () {
  // The server writes its UI settings (document URL and layout) in place of the placeholder.
  window.ui = SwaggerUIBundle({
    {{config}},
    dom_id: "#swagger-ui",
  });
};
