// The browser client's main script. This build serves the page only; the viewer
// itself (video, sound, input) is not part of it yet.
document.getElementById("status").textContent = "pylk: this build serves no viewer yet";
