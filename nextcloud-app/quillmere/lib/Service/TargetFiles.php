<?php

declare(strict_types=1);

namespace OCA\Quillmere\Service;

use OCP\Files\Storage\IStorage;

/**
 * The files of one target, as its storage holds them: a user's home storage
 * below "files", or a group folder's storage below its root.
 *
 * Paths given to it are relative to those files ("Docs/a.txt", "" for the
 * files themselves), "/"-separated, as quillmere sends them. A path is inside
 * the target's files only when it names no empty, "." or ".." component, does
 * not lie at or below another storage mounted inside the files (a group folder
 * or a share shown in a user's files), and what it names on disk resolves,
 * symlinks and all, to a place below the files' own folder. Nothing outside
 * is ever followed: such a path is refused with a reason.
 */
final class TargetFiles {
	/**
	 * @param string $root the storage's internal path of the files ("files" or "")
	 * @param string|null $diskRoot the files' folder on disk, symlinks resolved;
	 *                              null when the storage is not on a local disk
	 * @param list<string> $otherMounts relative paths at which other storages are mounted
	 */
	public function __construct(
		public readonly IStorage $storage,
		public readonly string $root,
		public readonly ?string $diskRoot,
		private readonly array $otherMounts,
		public readonly string $displayName,
	) {
	}

	/**
	 * Why $relative is not a path inside the target's files, or null when it
	 * is one, judged by its text and the mounts alone.
	 */
	public function refusal(mixed $relative, bool $mayBeRoot): ?string {
		if (!is_string($relative)) {
			return 'the path is not a string';
		}
		if ($relative === '') {
			return $mayBeRoot ? null : 'the path names the files\' root';
		}
		if (str_contains($relative, "\0") || str_contains($relative, '\\')) {
			return 'the path holds a NUL or a backslash';
		}
		foreach (explode('/', $relative) as $component) {
			if ($component === '' || $component === '.' || $component === '..') {
				return 'the path is outside the target\'s files';
			}
		}
		foreach ($this->otherMounts as $mount) {
			if ($relative === $mount || str_starts_with($relative, $mount . '/')) {
				return "the path lies in another storage, mounted at $mount";
			}
		}
		return null;
	}

	/**
	 * Why what $relative names on disk is not inside the target's files, or
	 * null when it is. A path that does not exist is judged by its nearest
	 * existing ancestor. Call only for a path that refusal() accepted.
	 */
	public function diskRefusal(string $relative): ?string {
		if ($this->diskRoot === null) {
			return 'the target\'s files are not on a local disk';
		}
		$path = $relative;
		while ($path !== '') {
			$real = realpath($this->diskRoot . '/' . $path);
			if ($real !== false) {
				if ($real === $this->diskRoot || str_starts_with($real, $this->diskRoot . '/')) {
					return null;
				}
				return 'the path leads outside the target\'s files on disk';
			}
			if (is_link($this->diskRoot . '/' . $path)) {
				return 'the path is a dangling symlink';
			}
			$path = self::parentOf($path);
		}
		return null;
	}

	/** The storage's internal path of $relative (accepted by refusal()). */
	public function internalPath(string $relative): string {
		if ($this->root === '') {
			return $relative;
		}
		return $relative === '' ? $this->root : $this->root . '/' . $relative;
	}

	/** The folder that holds $relative, "" for an entry of the files' root. */
	public static function parentOf(string $relative): string {
		$slash = strrpos($relative, '/');
		return $slash === false ? '' : substr($relative, 0, $slash);
	}
}
