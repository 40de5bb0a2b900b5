// Routes the server does not serve yet, and the page parts that wait for them. The page asks nothing of
// a route switched off here, so a normal session logs no failed request; switching one on is this edit.
export const features = {
  // GET/PUT /api/v1/settings: the default permission mode, image compression, the chosen model.
  settingsRoutes: true,
  // GET /api/v1/account/models: the model picker in the composer.
  accountModels: true,
  // PUT /api/v1/cloud-storage/activity: the tab's activity reports.
  activityReports: true,
  // POST /api/v1/local-files/clipboard: "从剪贴板" in the composer's attachment menu.
  clipboardRoute: true,
};
