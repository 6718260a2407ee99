// For the Windows test programs only: the seams whose Windows side is not written yet,
// each failing at once with a message that says so. A test program links these when its
// libraries refer to such a seam without the test using it; a test that does reach one
// fails loudly, never silently. The programs themselves never link this file. Each
// function goes when its seam gets its Windows side (the link then reports it twice).
// Every seam these test programs reach has its Windows side now.
