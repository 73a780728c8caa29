// Sets the captions of the two zones of a forwarding help illustration; labels is
// {local: "...", remote: "..."}. The application calls it once the page has loaded and when the
// language changes.
window.setForwardingZoneLabels = function (labels) {
  if (!labels) return;
  if (typeof labels.local === "string") document.getElementById("local-zone").textContent = labels.local;
  if (typeof labels.remote === "string") document.getElementById("remote-zone").textContent = labels.remote;
};
