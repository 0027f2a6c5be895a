<?php

declare(strict_types=1);

namespace OCA\Quillmere\Service;

/**
 * Tells whether a scan would most likely turn a move whose journal line has
 * not reached quillmere yet into a delete and an add: the scope holds an
 * entry on disk that is not in the file cache, while an entry of the same
 * name is in the cache but gone from disk elsewhere in the target's files.
 * (A folder made and a folder moved into it, over SMB, can reach quillmere
 * in two batches of the journal; the scan of the first would give the moved
 * folder a new id before its rename comes.)
 *
 * Looks at no more than MAX_LOOKS entries on disk, and at none below a
 * folder that is not in the cache: a moved folder shows at its top.
 */
final class PendingRenameGuess {
	private const MAX_LOOKS = 200;

	/**
	 * The first such entry (relative to the target's files), or null.
	 *
	 * @param string|null $folder the scope's folder, null for the whole target
	 */
	public function find(TargetFiles $files, ?string $folder, bool $shallow): ?string {
		if ($files->diskRoot === null) {
			return null;
		}
		$cache = $files->storage->getCache();
		$looks = 0;
		$pending = [$folder ?? ''];
		while ($pending !== [] && $looks < self::MAX_LOOKS) {
			$dir = array_shift($pending);
			$names = @scandir($files->diskRoot . ($dir === '' ? '' : '/' . $dir));
			if ($names === false) {
				continue;
			}
			foreach ($names as $name) {
				if ($name === '.' || $name === '..' || ++$looks > self::MAX_LOOKS) {
					continue;
				}
				$relative = $dir === '' ? $name : "$dir/$name";
				if ($files->refusal($relative, false) !== null) {
					continue;
				}
				if (!$cache->inCache($files->internalPath($relative))) {
					if ($this->goneElsewhere($files, $name, $relative)) {
						return $relative;
					}
				} elseif (!$shallow && is_dir($files->diskRoot . '/' . $relative) && !is_link($files->diskRoot . '/' . $relative)) {
					$pending[] = $relative;
				}
			}
		}
		return null;
	}

	// A cache entry named $name, inside the target's files, that is not on disk.
	private function goneElsewhere(TargetFiles $files, string $name, string $relative): bool {
		$pattern = addcslashes($name, '\\%_');
		$prefix = $files->root === '' ? '' : $files->root . '/';
		foreach ($files->storage->getCache()->search($pattern) as $entry) {
			$path = $entry->getPath();
			if ($entry->getName() !== $name || ($prefix !== '' && !str_starts_with($path, $prefix))) {
				continue;
			}
			$other = substr($path, strlen($prefix));
			if ($other !== $relative && !$files->storage->file_exists($path)) {
				return true;
			}
		}
		return false;
	}
}
