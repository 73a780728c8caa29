// Sets the texts of a forwarding help illustration: labels is {local: "...", remote: "...", ...};
// "local" and "remote" caption the two zones, every other key fills the elements whose
// data-label attribute names it. The application calls it once the page has loaded and when the
// language changes.
window.setForwardingZoneLabels = function (labels) {
  if (!labels) return;
  if (typeof labels.local === "string") document.getElementById("local-zone").textContent = labels.local;
  if (typeof labels.remote === "string") document.getElementById("remote-zone").textContent = labels.remote;
  document.querySelectorAll("[data-label]").forEach(function (element) {
    var text = labels[element.getAttribute("data-label")];
    if (typeof text === "string") element.textContent = text;
  });
};
